// Large blocks shown to a watcher as they arrive, over a real loopback connection: what the
// watcher is told and what is left for the outcome add up to the split of the whole block, and
// a block dropped after the watcher saw it is handed to the watcher, never freed under it.
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quesselcore/block_watcher.hpp"
#include "quesselcore/registry_client.hpp"
#include "script_server.hpp"
#include "support.hpp"

namespace quessel {
namespace {

using namespace test;
using Span = std::pair<std::uint32_t, std::uint32_t>;  // offset, length

std::vector<Span> spans_of(const PieceList& pieces) {
    std::vector<Span> spans;
    for (const Piece& p : pieces) spans.emplace_back(p.offset, p.length);
    return spans;
}

// Records what it is told as copies, taken at the time of telling, and owns a kept block.
class RecordingWatcher final : public BlockWatcher {
public:
    struct Told {
        std::vector<Span> spans;
        std::vector<std::string> strings;
        std::size_t room = 0;  // bytes reserved for the told pieces
    };

    void pieces_arrived(char* block, PieceList pieces) noexcept override {
        Told told;
        told.room = pieces.capacity() * sizeof(Piece);
        for (const Piece& p : pieces) {
            told.spans.emplace_back(p.offset, p.length);
            told.strings.emplace_back(block + p.offset, p.length);
        }
        blocks.push_back(block);
        calls.push_back(std::move(told));
        if (calls.size() == 1 && on_first_ready) on_first_ready();
    }

    void adopt_block(Block block) noexcept override {
        ++keeps;
        kept = std::move(block);
    }

    std::vector<Span> all_spans() const {
        std::vector<Span> all;
        for (const Told& t : calls) all.insert(all.end(), t.spans.begin(), t.spans.end());
        return all;
    }
    // Where the last told piece ends.
    std::size_t told_end() const {
        const std::vector<Span> all = all_spans();
        return all.empty() ? 0 : all.back().first + all.back().second;
    }

    std::function<void()> on_first_ready;  // on the worker, after the first call is recorded
    std::vector<Told> calls;
    std::vector<const char*> blocks;
    int keeps = 0;
    Block kept;
};

// What the outcome held, copied out before it goes.
struct Fetched {
    std::string text;
    const char* data;
    bool ascii;
    std::size_t watched;
    std::vector<Span> spans;
    std::vector<std::string> strings;
};
using WatchedOutcome = std::expected<Fetched, QueryFailure>;

asio::awaitable<WatchedOutcome> fetch_watched(std::string address, BlockWatcher* watcher,
                                              CancelState& cancel) {
    auto client = co_await RegistryClient::connect(address, runtime().blocking(), cancel);
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto prefixes = co_await client->route_prefixes(3333, cancel, watcher);
    if (!prefixes) co_return std::unexpected(std::move(prefixes.error()));
    Fetched fetched{std::string(prefixes->text.view()),
                    prefixes->text.block.data(),
                    prefixes->text.ascii,
                    prefixes->text.watched,
                    spans_of(prefixes->pieces),
                    {}};
    for (std::size_t i = 0; i < prefixes->size(); ++i) fetched.strings.emplace_back((*prefixes)[i]);
    co_return fetched;
}

std::string show(const WatchedOutcome& outcome) {
    return outcome ? "prefixes" : describe(outcome.error());
}

bool is_separator(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string prefix(std::size_t i) {
    return std::to_string(10 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256) + ".0/24";
}

// Prefixes with `separators` between them in turn, each followed by one, until the text holds
// at least `size` bytes.
std::string prefix_lines(std::size_t size, const std::vector<std::string>& separators = {"\n"}) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i)
        text += prefix(i) + separators[i % separators.size()];
    return text;
}

// `text` with `inserted` put just after the first separator at or after `at`.
std::string insert_after_separator(std::string text, std::size_t at, const std::string& inserted) {
    while (!is_separator(text[at])) ++at;
    return text.insert(at + 1, inserted);
}

std::size_t first_non_ascii(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80) return i;
    return text.size();
}

// Just after the last separator before `limit`, or 0.
std::size_t after_last_separator(const std::string& text, std::size_t limit) {
    for (std::size_t i = limit; i > 0; --i)
        if (is_separator(text[i - 1])) return i;
    return 0;
}

std::string announce(const std::string& block) { return "A" + std::to_string(block.size()) + "\n"; }

constexpr std::size_t large = watched_from + (std::size_t{100} << 10);
// Sent before the server waits for the watcher's first call: more than one telling step of
// ready text, so the first call comes from these bytes alone.
constexpr std::size_t gate = std::size_t{192} << 10;
constexpr std::size_t piece = std::size_t{48} << 10;

// The reply: the line and the first `gate` bytes, then (once `server.go()` is called, when
// `gated`) the rest in pieces.
std::vector<Step> reply_script(const std::string& block, bool gated,
                               std::chrono::milliseconds between = std::chrono::milliseconds(0)) {
    std::vector<Step> script = {await_query()};
    if (gated) {
        script.push_back(send(announce(block) + block.substr(0, gate)));
        script.push_back(await_go());
        for (Step& s : send_in_pieces(block.substr(gate), piece, between))
            script.push_back(std::move(s));
    } else {
        for (Step& s : send_in_pieces(announce(block) + block, piece, between))
            script.push_back(std::move(s));
    }
    return script;
}

struct WatchCase {
    const char* name;
    std::string block;
    bool with_watcher = true;
    // The watcher is told before the last bytes are sent: the server holds the rest back until
    // its first call, which makes more than one call certain.
    bool gated = true;
    // Between two pieces of the rest, so that each arrives on its own.
    std::chrono::milliseconds between{0};
};

class WatchedBlock : public NoLeakTest, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(WatchedBlock, ToldAndRestMakeTheSplitOfTheWholeBlock) {
    const WatchCase& c = GetParam();
    const std::string& block = c.block;
    ScriptServer server(reply_script(block, c.gated, c.between));
    RecordingWatcher watcher;
    watcher.on_first_ready = [&server] { server.go(); };

    CancelState cancel;
    const WatchedOutcome outcome =
        run(fetch_watched(server.address(), c.with_watcher ? &watcher : nullptr, cancel));
    ASSERT_TRUE(outcome) << show(outcome);
    EXPECT_EQ(outcome->text, block);

    // Only ASCII text that ends after a separator is told; the rest is the outcome's.
    const std::size_t ascii_end = first_non_ascii(block);
    const bool watched = c.with_watcher && block.size() >= watched_from;
    const std::size_t expected_watched = watched ? after_last_separator(block, ascii_end) : 0;
    EXPECT_EQ(outcome->ascii, ascii_end == block.size());
    EXPECT_EQ(outcome->watched, expected_watched);
    if (expected_watched > 0) {
        EXPECT_TRUE(is_separator(block[expected_watched - 1]));
    }
    if (c.gated) {
        EXPECT_GE(watcher.calls.size(), 2u);
    } else if (expected_watched == 0) {
        EXPECT_TRUE(watcher.calls.empty());
    }

    // In order, without a gap or an overlap: the told pieces, then the outcome's, are the
    // pieces of the whole block, offsets and all.
    std::vector<Span> combined = watcher.all_spans();
    for (const Span& s : outcome->spans) combined.push_back(s);
    EXPECT_EQ(combined, spans_of(split_white_space(block)));
    for (const RecordingWatcher::Told& told : watcher.calls) {
        EXPECT_FALSE(told.spans.empty());
        // Told pieces may wait long for their list: they live in pages of their own, which go
        // back to the system when freed, not in the receiving thread's heap.
        EXPECT_GE(told.room, mapped_from);
        for (std::size_t i = 0; i < told.spans.size(); ++i) {
            const auto [offset, length] = told.spans[i];
            ASSERT_LE(offset + length, expected_watched) << "told piece " << told.strings[i];
            ASSERT_EQ(told.strings[i], block.substr(offset, length));
        }
    }
    for (std::size_t i = 0; i < outcome->spans.size(); ++i) {
        ASSERT_GE(outcome->spans[i].first, expected_watched);
        ASSERT_EQ(outcome->strings[i],
                  block.substr(outcome->spans[i].first, outcome->spans[i].second));
    }
    for (const char* told_block : watcher.blocks) EXPECT_EQ(told_block, outcome->data);
    EXPECT_EQ(watcher.keeps, 0);
    EXPECT_EQ(watcher.kept.data(), nullptr);

    const Record record = server.finish();
    EXPECT_EQ(record.received, "!gAS3333\n");
    EXPECT_TRUE(record.client_closed);
}

std::vector<WatchCase> watch_cases() {
    const std::string lines = prefix_lines(large);
    std::string exact = prefix_lines(watched_from);
    exact.resize(watched_from - 1);
    exact += "\n";
    std::string short_of = exact;
    short_of.resize(watched_from - 2);
    short_of += "\n";
    return {
        {"ascii_lines_ending_in_line_feed", lines},
        {"last_piece_without_separator", lines + "192.0.2.0/24"},
        {"mixed_separators",
         prefix_lines(large, {"\t", "\r\n", " ", "   ", "\n", "\v", "\f", " \t\r\n"})},
        {"accented_letter_in_the_middle",
         insert_after_separator(lines, 600000, "r\xC3\xA9seau/24 ")},
        {"no_break_space_in_the_middle",
         insert_after_separator(lines, 600000, "192.0.2.0/24\xC2\xA0")},
        // Ready text never reaches a telling step: it is told once, at the end of the block.
        {"non_ascii_near_the_start", insert_after_separator(lines, 20, "\xE2\x82\xAC/24 "), true,
         false},
        // Stretches of over 64 KiB that hold no piece: nothing is told of them.
        {"white_space_stretches",
         lines.substr(0, 400000) + std::string(300000, ' ') + lines.substr(400000) +
             std::string(200000, '\n'),
         true, true, std::chrono::milliseconds(3)},
        {"exactly_the_watched_size", exact},
        {"one_byte_short_of_the_watched_size", short_of, true, false},
        {"large_block_without_a_watcher", lines, false, false},
    };
}

INSTANTIATE_TEST_SUITE_P(Reply, WatchedBlock, ::testing::ValuesIn(watch_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Requests cancellation from the worker's queue, as the done callback does.
void request(CancelState& cancel) {
    asio::post(worker(), [&cancel] { cancel.request(); });
}

struct FailureCase {
    enum class End {
        complete,  // the whole block is sent
        close,     // the server closes after `sent` bytes
        reset,     // the server resets after `sent` bytes
        cancel,    // nothing more is sent; the task is cancelled
    };
    const char* name;
    std::string block;
    End end;
    std::size_t sent;  // for the ends other than complete
    bool told;         // the watcher is told before the failure
    // The server holds the rest (or its end) back until the watcher's first call: no reset
    // or close overtakes it.
    bool gated;
    std::string failure;  // as describe() shows it
};

class WatchedBlockFailure : public NoLeakTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WatchedBlockFailure, KeptByTheWatcherOnceTold) {
    const FailureCase& c = GetParam();
    const std::string& block = c.block;
    std::vector<Step> script;
    switch (c.end) {
    case FailureCase::End::complete:
        script = reply_script(block, c.gated);
        break;
    case FailureCase::End::close:
    case FailureCase::End::reset:
        script = {await_query(), send(announce(block) + block.substr(0, c.sent))};
        if (c.gated) script.push_back(await_go());
        script.push_back(c.end == FailureCase::End::close ? close_connection()
                                                          : reset_connection());
        break;
    case FailureCase::End::cancel:
        script = {await_query(), send(announce(block) + block.substr(0, c.sent))};
        break;
    }
    ScriptServer server(script);
    CancelState cancel;
    RecordingWatcher watcher;
    watcher.on_first_ready = [&] {
        if (c.end == FailureCase::End::cancel)
            request(cancel);  // seen while the read waits for bytes that never come
        else
            server.go();
    };

    const WatchedOutcome outcome = run(fetch_watched(server.address(), &watcher, cancel));
    EXPECT_EQ(show(outcome), c.failure);

    if (!c.told) {
        EXPECT_TRUE(watcher.calls.empty());
        EXPECT_EQ(watcher.keeps, 0);
    } else {
        ASSERT_FALSE(watcher.calls.empty());
        EXPECT_EQ(watcher.keeps, 1);
        ASSERT_NE(watcher.kept.data(), nullptr);
        EXPECT_EQ(watcher.kept.data(), watcher.blocks.front());
        EXPECT_EQ(watcher.kept.size(), block.size());
        // The told bytes are still there to read, as they were sent, and were told whole.
        const std::size_t told_end = watcher.told_end();
        const std::string told_text = block.substr(0, told_end);
        EXPECT_TRUE(watcher.kept.view().substr(0, told_end) == told_text);
        EXPECT_EQ(watcher.all_spans(), spans_of(split_white_space(told_text)));
    }

    const Record record = server.finish();
    EXPECT_EQ(record.received, "!gAS3333\n");
    if (c.end != FailureCase::End::reset) {
        EXPECT_TRUE(record.client_closed);
    }
}

std::string with_byte(std::string text, std::size_t at, char byte) {
    text[at] = byte;
    return text;
}

std::vector<FailureCase> failure_cases() {
    using End = FailureCase::End;
    const std::string lines = prefix_lines(large);
    const std::size_t near_end = lines.size() - 10;
    const std::string accented = insert_after_separator(lines, 600000, "r\xC3\xA9seau/24 ");
    const std::size_t after_accent = 900000;
    const auto invalid_at = [](std::size_t index) {
        return "RegistryError: invalid utf-8 sequence of 1 bytes from index " +
               std::to_string(index);
    };
    return {
        {"invalid_byte_near_the_end", with_byte(lines, near_end, '\xFF'), End::complete, 0, true,
         true, invalid_at(near_end)},
        {"incomplete_sequence_at_the_end", lines + "\xC3", End::complete, 0, true, true,
         "RegistryError: incomplete utf-8 byte sequence from index " +
             std::to_string(lines.size())},
        {"invalid_byte_after_a_valid_letter", with_byte(accented, after_accent, '\x80'),
         End::complete, 0, true, true, invalid_at(after_accent)},
        // Told once, at the end of the block, and only then found invalid.
        {"invalid_byte_near_the_start", with_byte(lines, 40, '\xFF'), End::complete, 0, true, false,
         invalid_at(40)},
        {"early_eof", lines, End::close, gate, true, true, "RegistryError: early eof"},
        {"connection_reset", lines, End::reset, gate, true, true,
         "RegistryError: Connection reset by peer (os error 104)"},
        {"cancelled", lines, End::cancel, gate, true, false, "Cancelled"},
        // Less than a telling step arrives: nothing was told, so nothing is kept.
        {"early_eof_before_any_telling", lines, End::close, std::size_t{32} << 10, false, false,
         "RegistryError: early eof"},
        {"invalid_first_byte", with_byte(lines, 0, '\xFF'), End::complete, 0, false, false,
         invalid_at(0)},
    };
}

INSTANTIATE_TEST_SUITE_P(Reply, WatchedBlockFailure, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quessel

#include "quesselcore/registry_client.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <new>
#include <optional>
#include <utility>

#include "quesselcore/buffered_reader.hpp"
#include "quesselcore/runtime.hpp"
#include "quesselcore/transport.hpp"

namespace quessel {

namespace {

// New ready text between two calls of a watcher: fewer wake-ups than one per receive. At
// 64 KiB a call (a lock and a push) is a small share of receiving the bytes it tells, and the
// watcher is never more than that behind the reply.
constexpr std::size_t watch_step = std::size_t{64} << 10;

// A block being shown to a watcher. Dropped before it is handed out, it goes to the watcher,
// which may still be reading it.
struct WatchedBlock {
    Block block;
    BlockWatcher* watcher = nullptr;  // set once the watcher has been told of the block

    explicit WatchedBlock(Block taken) noexcept : block(std::move(taken)) {}
    WatchedBlock(const WatchedBlock&) = delete;
    WatchedBlock& operator=(const WatchedBlock&) = delete;
    ~WatchedBlock() {
        if (watcher != nullptr && block.data() != nullptr) watcher->adopt_block(std::move(block));
    }
};

// How far a watched block is ASCII, how far of that ends after a separator, and how far of
// that the watcher was told of.
struct WatchMarks {
    std::size_t ascii = 0;
    std::size_t ready = 0;
    std::size_t told = 0;
};

// Room for the pieces of `fresh` ready bytes, in pages of their own. Told pieces may wait long
// for their list's turn (lists are made one at a time), so many replies' worth pile up; small
// blocks of this thread's heap, freed later on other threads, would stay with the heap, which
// glibc seldom gives back. Pages mapped for them go back when they are freed. watch_step bytes
// hold at most watch_step / 2 pieces, so this seldom grows (a read may bring more at once).
PieceList told_pieces(std::size_t fresh) {
    static_assert(watch_step / 2 * sizeof(Piece) <= mapped_from);
    PieceList pieces;
    pieces.reserve(std::max(mapped_from / sizeof(Piece), fresh / 9 + 1));
    return pieces;
}

// Fills the block, telling the watcher how far it is ready as the bytes arrive.
asio::awaitable<std::expected<WatchMarks, IoError>> read_watched(BufferedReader& reader,
                                                                 WatchedBlock& watched,
                                                                 BlockWatcher& watcher) {
    char* const data = watched.block.data();
    const std::size_t size = watched.block.size();
    WatchMarks marks;
    std::size_t received = 0;
    bool telling = true;
    while (received < size) {
        auto read = co_await reader.read_some({data + received, size - received});
        if (!read) co_return std::unexpected(std::move(read.error()));
        if (*read == 0) co_return std::unexpected(IoError::message("early eof"));
        const std::size_t before = received;
        received += *read;
        if (marks.ascii == before) {
            // Only the new bytes are looked at: the ready mark would have moved past any
            // separator in the older ones.
            marks.ascii = before + ascii_length({data + before, *read});
            if (const std::size_t after =
                    after_last_ascii_separator({data + before, marks.ascii - before}))
                marks.ready = before + after;
        }
        const std::size_t fresh = marks.ready - marks.told;
        if (telling && (fresh >= watch_step || (received == size && fresh > 0))) {
            // Split here, while the watcher makes something of the pieces told before.
            PieceList pieces;
            try {
                pieces = split_ascii_white_space({data + marks.told, fresh}, told_pieces(fresh));
            } catch (const std::bad_alloc&) {
                telling = false;  // the rest is split at the end, as an unwatched block is
                continue;
            }
            for (Piece& piece : pieces) piece.offset += static_cast<std::uint32_t>(marks.told);
            // A stretch of nothing but white space has nothing to tell, yet it is done with.
            if (!pieces.empty()) {
                watched.watcher = &watcher;
                watcher.pieces_arrived(data, std::move(pieces));
            }
            marks.told = marks.ready;
        }
    }
    co_return marks;
}

}  // namespace

asio::awaitable<std::expected<RegistryClient, QueryFailure>> RegistryClient::connect(
    std::string_view address, BlockingPool& pool, CancelState& cancel) {
    auto socket = co_await quessel::connect(address, pool, cancel);
    if (!socket) {
        co_return std::unexpected(std::visit(
            [](auto&& failure) -> QueryFailure {
                if constexpr (std::is_same_v<std::decay_t<decltype(failure)>, IoError>)
                    return to_failure(std::forward<decltype(failure)>(failure));
                else
                    return std::forward<decltype(failure)>(failure);
            },
            std::move(socket.error())));
    }
    co_return RegistryClient(std::move(*socket));
}

std::string RegistryClient::query_text(std::int32_t asn) {
    char digits[16];
    char* const end = std::to_chars(digits, digits + sizeof digits, asn).ptr;
    std::string text = "!gAS";
    text.append(digits, end);
    text.push_back('\n');
    return text;
}

asio::awaitable<std::expected<RoutePrefixes, QueryFailure>> RegistryClient::route_prefixes(
    std::int32_t asn, CancelState& cancel, BlockWatcher* watcher) {
    const std::string text = query_text(asn);
    auto reply = co_await query(text, cancel, watcher);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // What the watcher was told of is its own to split.
    const std::size_t from = reply->watched;
    const std::string_view rest = reply->view().substr(from);
    PieceList pieces;
    try {
        pieces = reply->ascii ? split_ascii_white_space(rest) : split_white_space(rest);
    } catch (const std::bad_alloc& error) {
        // The block must not go while the watcher may still be reading it. The query ends as
        // the task's abort, with the allocator's own text, like any exhaustion that escapes it.
        if (from != 0) watcher->adopt_block(std::move(reply->block));
        co_return std::unexpected(UnexpectedFailure{error.what()});
    }
    if (from != 0)
        for (Piece& piece : pieces) piece.offset += static_cast<std::uint32_t>(from);
    co_return RoutePrefixes{std::move(*reply), std::move(pieces)};
}

// Write, then first line, then block: each wait at most once, and a failure at one step ends
// the call with its reader and buffers.
asio::awaitable<std::expected<ReplyText, QueryFailure>> RegistryClient::query(
    std::string_view query, CancelState& cancel, BlockWatcher* watcher) {
    auto written = co_await write_all(socket_, query, cancel);
    if (!written) co_return std::unexpected(to_failure(std::move(written.error())));

    BufferedReader reader(socket_, cancel);
    std::string first_line;
    auto line = co_await reader.read_line(first_line, BufferedReader::first_line_limit);
    if (!line) co_return std::unexpected(to_failure(std::move(line.error())));

    auto count = parse_byte_count(first_line);
    if (!count) {
        if (count.error().kind == ByteCountError::Kind::unexpected)
            co_return std::unexpected(UnexpectedFailure{std::move(count.error().text)});
        co_return std::unexpected(RegistryError{std::move(count.error().text)});
    }

    auto block = Block::allocate(*count);
    if (!block) co_return std::unexpected(UnexpectedFailure{std::move(block.error())});
    // Counted on its worker while it arrives, so that new tasks go elsewhere (LargeReplies).
    std::optional<ReceivingLargeReply> receiving;
    if (block->size() > BufferedReader::turn_budget)
        receiving.emplace(co_await asio::this_coro::executor);
    if (watcher != nullptr && block->size() >= watched_from) {
        WatchedBlock watched(std::move(*block));
        auto marks = co_await read_watched(reader, watched, *watcher);
        if (!marks) co_return std::unexpected(to_failure(std::move(marks.error())));
        // The start is known to be ASCII already.
        auto checked = check_utf8(watched.block.view().substr(marks->ascii), marks->ascii);
        if (!checked) co_return std::unexpected(RegistryError{std::move(checked.error())});
        co_return ReplyText{std::move(watched.block), checked->ascii, marks->told};
    }
    auto read = co_await reader.read_exact({block->data(), block->size()});
    if (!read) co_return std::unexpected(to_failure(std::move(read.error())));

    auto checked = check_utf8(block->view());
    if (!checked) co_return std::unexpected(RegistryError{std::move(checked.error())});
    co_return ReplyText{std::move(*block), checked->ascii};
}

}  // namespace quessel

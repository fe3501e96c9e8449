// Fuzzes everything that reads a registry reply (first line, byte count, block, UTF-8 check,
// split) through a real RegistryClient. A loopback server in the same process sends the input
// as the reply, cut into the segments the input chooses, and a small reference model of the
// reply rules says what the outcome must be: the block's bytes and pieces, or the exact error
// text, or an unexpected failure.
//
// Input layout: byte 0 holds the number of cuts (bits 0-4) and, in bit 5, whether the server
// ends with a reset instead of a close; one little-endian 16-bit segment length per cut follows;
// the rest is the stream, and whatever the cuts leave is the last segment. The server sends one
// segment, then waits until the client has taken it off the socket, so that every receive of the
// client sees at most one segment.
//
// First lines past their limit of 1024 bytes are well within tools/fuzz's -max_len of 32768.
// Announced counts are not capped here: the client allocates the whole announced block (up to
// 2147483647 bytes, zero-filled by calloc, so only the pages that bytes arrive in cost memory),
// which is above libFuzzer's default -rss_limit_mb and -malloc_limit_mb of 2048. The target
// raises -rss_limit_mb to 4096 (the malloc limit follows it) unless the command line sets it.

#include <asio/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <format>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quesselcore/blocking_pool.hpp"
#include "quesselcore/buffered_reader.hpp"
#include "quesselcore/cancel_state.hpp"
#include "quesselcore/registry_client.hpp"

namespace {

using namespace quessel;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ---- The input --------------------------------------------------------------------------

struct Input {
    std::string_view stream;
    std::vector<std::string_view> segments;
    bool reset_at_end = false;
};

Input decode_input(std::span<const std::uint8_t> data) {
    Input input;
    if (data.empty()) return input;
    std::size_t cuts = data[0] & 0x1f;
    input.reset_at_end = (data[0] & 0x20) != 0;
    std::size_t pos = 1;
    std::vector<std::size_t> lengths;
    for (; cuts > 0 && pos + 2 <= data.size(); --cuts, pos += 2)
        lengths.push_back(data[pos] | std::size_t{data[pos + 1]} << 8);
    input.stream = {reinterpret_cast<const char*>(data.data()) + pos, data.size() - pos};
    std::string_view rest = input.stream;
    for (std::size_t n : lengths) {
        n = std::min(n, rest.size());
        if (n == 0) continue;
        input.segments.push_back(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    if (!rest.empty()) input.segments.push_back(rest);
    return input;
}

// ---- The reference model ----------------------------------------------------------------

struct Utf8Fault {
    std::size_t index;
    std::size_t length;  // bytes of the longest well-formed start, 1 to 3
    bool incomplete;     // the text ends inside a sequence that is well formed so far
};

std::optional<Utf8Fault> first_utf8_fault(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned lead = static_cast<unsigned char>(s[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        unsigned low = 0x80, high = 0xbf;  // allowed range of the second byte
        if (lead >= 0xc2 && lead <= 0xdf) {
            width = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            width = 3;
            if (lead == 0xe0) low = 0xa0;   // overlong
            if (lead == 0xed) high = 0x9f;  // surrogates
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            width = 4;
            if (lead == 0xf0) low = 0x90;   // overlong
            if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
        } else {
            return Utf8Fault{i, 1, false};
        }
        for (std::size_t k = 1; k < width; ++k) {
            if (i + k >= s.size()) return Utf8Fault{i, k, true};
            const unsigned c = static_cast<unsigned char>(s[i + k]);
            if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xbf))
                return Utf8Fault{i, k, false};
        }
        i += width;
    }
    return std::nullopt;
}

// The code points of valid UTF-8 text, with the offset of each.
struct CodePoint {
    std::size_t offset;
    std::size_t length;
    char32_t value;
};

// The bytes of the UTF-8 sequence that `lead` starts (valid text only).
std::size_t utf8_width(unsigned lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xe0) return 2;
    if (lead < 0xf0) return 3;
    return 4;
}

std::vector<CodePoint> code_points(std::string_view s) {
    std::vector<CodePoint> out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned lead = static_cast<unsigned char>(s[i]);
        const std::size_t width = utf8_width(lead);
        char32_t value = width == 1 ? lead : lead & (0x7f >> width);
        for (std::size_t k = 1; k < width; ++k)
            value = value << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        out.push_back({i, width, value});
        i += width;
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
    const auto points = code_points(s);
    std::size_t first = 0, last = points.size();
    while (first < last && is_white_space(points[first].value)) ++first;
    while (last > first && is_white_space(points[last - 1].value)) --last;
    if (first == last) return {};
    const std::size_t begin = points[first].offset;
    return s.substr(begin, points[last - 1].offset + points[last - 1].length - begin);
}

std::vector<std::string_view> split_pieces(std::string_view s) {
    std::vector<std::string_view> pieces;
    std::optional<std::size_t> start;
    for (const auto& p : code_points(s)) {
        if (is_white_space(p.value)) {
            if (start) pieces.push_back(s.substr(*start, p.offset - *start));
            start.reset();
        } else if (!start) {
            start = p.offset;
        }
    }
    if (start) pieces.push_back(s.substr(*start));
    return pieces;
}

// An unsigned 32-bit decimal, read left to right: the first offending character decides.
std::variant<std::uint64_t, std::string> parse_count(std::string_view t) {
    if (t.empty()) return std::string("cannot parse integer from empty string");
    if ((t[0] == '+' || t[0] == '-') && t.size() == 1)
        return std::string("invalid digit found in string");
    if (t[0] == '+') t.remove_prefix(1);
    std::uint64_t value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::string("invalid digit found in string");
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return std::string("number too large to fit in target type");
    }
    return value;
}

struct Expected {
    enum class Kind { prefixes, registry_error, unexpected } kind;
    std::string text;        // the error's text
    std::string_view block;  // the block, for prefixes
    bool needs_end = false;  // the client reads until the stream ends
};

Expected registry_error(std::string text, bool needs_end = false) {
    return {Expected::Kind::registry_error, std::move(text), {}, needs_end};
}

Expected reference_outcome(std::string_view stream) {
    const auto lf = stream.find('\n');
    const bool line_needs_end = lf == std::string_view::npos;
    const std::string_view line = stream.substr(0, line_needs_end ? stream.size() : lf + 1);
    // A line longer than the limit fails as soon as its first byte past the limit arrives,
    // LF or not, whatever the bytes are; the end of the stream no longer matters.
    constexpr std::size_t limit = BufferedReader::first_line_limit;
    if (line.size() > limit)
        return registry_error(std::format("first line of the reply exceeds {} bytes", limit));
    if (first_utf8_fault(line))
        return registry_error("stream did not contain valid UTF-8", line_needs_end);
    if (line.empty() || static_cast<unsigned char>(line[0]) >= 0x80)
        return {Expected::Kind::unexpected, {}, {}, line_needs_end};
    const auto count = parse_count(trim_white_space(line.substr(1)));
    if (const auto* text = std::get_if<std::string>(&count))
        return registry_error(*text, line_needs_end);
    const std::uint64_t n = std::get<std::uint64_t>(count);
    if (n > INT32_MAX) return {Expected::Kind::unexpected, {}, {}, line_needs_end};
    const std::string_view rest = stream.substr(line.size());
    if (rest.size() < n) return registry_error("early eof", true);
    const std::string_view block = rest.substr(0, n);
    if (const auto fault = first_utf8_fault(block)) {
        return registry_error(
            fault->incomplete
                ? std::format("incomplete utf-8 byte sequence from index {}", fault->index)
                : std::format("invalid utf-8 sequence of {} bytes from index {}", fault->length,
                              fault->index),
            line_needs_end);
    }
    return {Expected::Kind::prefixes, {}, block, line_needs_end};
}

// ---- Checking what the client returned --------------------------------------------------

using Outcome = std::expected<RoutePrefixes, QueryFailure>;

[[noreturn]] void fail(const Input& input, const std::string& what) {
    std::fprintf(stderr, "fuzz_reply: %s\n  stream (%zu bytes in %zu segments, %s at end)\n",
                 what.c_str(), input.stream.size(), input.segments.size(),
                 input.reset_at_end ? "reset" : "close");
    std::abort();
}

std::string describe(const Outcome& outcome) {
    if (outcome) return std::format("{} prefixes", outcome->size());
    return quessel::describe(outcome.error());
}

void check_prefixes(const Input& input, const RoutePrefixes& got, std::string_view block) {
    if (got.text.view() != block) fail(input, "the block differs from the bytes sent");
    bool ascii = true;
    for (char c : block) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (got.text.ascii != ascii) fail(input, "wrong ascii flag");
    const auto want = split_pieces(block);
    if (got.size() != want.size())
        fail(input, std::format("{} pieces, expected {}", got.size(), want.size()));
    for (std::size_t i = 0; i < want.size(); ++i) {
        const Piece piece = got.pieces[i];
        if (std::size_t{piece.offset} + piece.length > got.text.block.size())
            fail(input, std::format("piece {} reaches past the block", i));
        const std::size_t offset = static_cast<std::size_t>(want[i].data() - block.data());
        if (got[i] != want[i] || piece.offset != offset)
            fail(input, std::format("piece {} is not where the block has it", i));
    }
}

void check(const Input& input, const Outcome& outcome) {
    const Expected want = reference_outcome(input.stream);
    if (input.reset_at_end && want.needs_end) {
        // No end of stream arrives, only the reset.
        const std::string reset =
            std::format("{} (os error {})", std::strerror(ECONNRESET), ECONNRESET);
        const auto* error = outcome ? nullptr : std::get_if<RegistryError>(&outcome.error());
        if (!error || error->message != reset)
            fail(input, "got " + describe(outcome) + ", expected the reset's error");
        return;
    }
    switch (want.kind) {
    case Expected::Kind::prefixes:
        if (!outcome) fail(input, "got " + describe(outcome) + ", expected prefixes");
        check_prefixes(input, *outcome, want.block);
        return;
    case Expected::Kind::registry_error: {
        const auto* error = outcome ? nullptr : std::get_if<RegistryError>(&outcome.error());
        if (!error || error->message != want.text)
            fail(input, "got " + describe(outcome) + ", expected error \"" + want.text + "\"");
        return;
    }
    case Expected::Kind::unexpected:
        if (outcome || !std::holds_alternative<UnexpectedFailure>(outcome.error()))
            fail(input, "got " + describe(outcome) + ", expected an unexpected failure");
        return;
    }
}

// ---- The exchange -----------------------------------------------------------------------

struct Exchange {
    explicit Exchange(const Input& in) : input(in) {}
    const Input& input;
    CancelState cancel;
    int client_fd = -1;
    bool client_done = false;
    std::optional<Outcome> outcome;
};

struct Fixture {
    asio::io_context context{1};
    asio::ip::tcp::acceptor acceptor{context, {asio::ip::address_v4::loopback(), 0}};
    BlockingPool pool{1};
    std::string address = std::format("127.0.0.1:{}", acceptor.local_endpoint().port());
};

std::size_t unread(int fd) {
    int n = 0;
    if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0) return 0;
    return static_cast<std::size_t>(n);
}

asio::awaitable<void> run_client(Fixture& fixture, Exchange& exchange) {
    auto client = co_await RegistryClient::connect(fixture.address, fixture.pool, exchange.cancel);
    if (!client) {
        std::fprintf(stderr, "fuzz_reply: cannot connect to the loopback server\n");
        std::abort();
    }
    exchange.client_fd = client->socket().native_handle();
    exchange.outcome = co_await client->route_prefixes(3333, exchange.cancel);
    exchange.client_fd = -1;
    exchange.client_done = true;
}

// Yields to the context until the client has received every byte sent so far, or is done.
asio::awaitable<void> wait_until_taken(Exchange& exchange) {
    auto executor = co_await asio::this_coro::executor;
    while (!exchange.client_done && unread(exchange.client_fd) > 0)
        co_await asio::post(executor, asio::use_awaitable);
}

asio::awaitable<void> run_server(Fixture& fixture, Exchange& exchange) {
    auto [accept_error, peer] = co_await fixture.acceptor.async_accept(use_tuple);
    if (accept_error) {
        std::fprintf(stderr, "fuzz_reply: accept: %s\n", accept_error.message().c_str());
        std::abort();
    }
    // Segments leave at once instead of waiting for the client's acknowledgement.
    peer.set_option(asio::ip::tcp::no_delay(true));
    std::string query;
    co_await asio::async_read_until(peer, asio::dynamic_buffer(query), '\n', use_tuple);

    for (std::string_view segment : exchange.input.segments) {
        if (exchange.client_done) break;
        auto [error, n] = co_await asio::async_write(peer, asio::buffer(segment), use_tuple);
        if (error) break;
        co_await wait_until_taken(exchange);
    }
    if (exchange.input.reset_at_end) {
        co_await wait_until_taken(exchange);
    } else {
        asio::error_code ignored;
        peer.shutdown(asio::socket_base::shutdown_send, ignored);
        // Wait for the client to close, so that it is the server's side that resets below.
        char sink[512];
        for (;;) {
            auto [error, n] = co_await peer.async_read_some(asio::buffer(sink), use_tuple);
            if (error) break;
        }
    }
    // A reset instead of a close leaves no TIME_WAIT entry behind, run after run.
    ::linger hard{1, 0};
    ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    asio::error_code ignored;
    peer.close(ignored);
}

Fixture& fixture() {
    static Fixture* made = new Fixture;  // lives until the process ends
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    bool has_rss_limit = false;
    for (int i = 1; i < *argc; ++i)
        has_rss_limit = has_rss_limit || std::string_view((*argv)[i]).starts_with("-rss_limit_mb=");
    if (!has_rss_limit) {
        static std::vector<char*> args;
        args.assign(*argv, *argv + *argc);
        static char rss_limit[] = "-rss_limit_mb=4096";
        args.insert(args.begin() + 1, rss_limit);
        args.push_back(nullptr);
        *argv = args.data();
        *argc += 1;
    }
    fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Input input = decode_input({data, size});
    Fixture& f = fixture();
    Exchange exchange(input);
    asio::co_spawn(f.context, run_server(f, exchange), asio::detached);
    asio::co_spawn(f.context, run_client(f, exchange), asio::detached);
    f.context.restart();
    f.context.run();
    if (!exchange.outcome) fail(input, "the query did not end");
    check(input, *exchange.outcome);
    return 0;
}

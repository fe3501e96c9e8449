// The reply reader: an 8192-byte buffer over the stream, one receive per fill.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "quesselcore/cancel_state.hpp"
#include "quesselcore/errors.hpp"

namespace quessel {

class BufferedReader {
public:
    // The buffer of every reader, as the reply reader is defined; the first line and small
    // reads go through it, a read of this much or more into an empty buffer goes straight to
    // its destination, so the size never bounds how fast a large block arrives.
    static constexpr std::size_t capacity = 8192;

    // The most a reply's first line may take, counting every byte up to and including its LF.
    // A registry's first line is a status letter and at most ten digits with a line end (or a
    // one-sentence error message), so 1 KiB holds every legitimate one with wide room, while a
    // broken or hostile server can no longer make the reader hold memory without limit.
    static constexpr std::size_t first_line_limit = 1024;

    // A line with no limit but memory.
    static constexpr std::size_t unlimited = std::string::npos;

    // The most the reader receives without its task suspending once: past it, the task gives
    // its worker back (yield_turn) before the next receive, and no receive asks for more than
    // what is left of it. A peer as fast as loopback never makes the reader wait, and one
    // receive can return megabytes, so bytes are counted, not receives. On loopback here a
    // block arrives into fresh pages at 0.5 to 2 GB/s, so 256 KiB takes 0.1 to 0.5 ms: the
    // worker's other tasks and cancellations wait about that long, while a turn (a post
    // through the worker's queue, and the reactor's look at its sockets) costs microseconds,
    // nothing beside the copying; a budget much smaller would only add turns.
    static constexpr std::size_t turn_budget = std::size_t{256} << 10;

    BufferedReader(asio::ip::tcp::socket& socket, CancelState& cancel);

    // Appends one line (up to and including LF, or to the end of the stream) to `line`.
    // Returns the bytes appended (0 at the end of the stream). If the text with the appended
    // bytes is not valid UTF-8, `line` is set back and the error is
    // "stream did not contain valid UTF-8".
    // `line`, its earlier content included, never grows past `limit` bytes, and its storage
    // grows at most once, to hold `limit` bytes: as soon as more bytes than that have arrived
    // without a LF, whatever they are, `line` is set back, the error is "first line of the
    // reply exceeds {limit} bytes", and the reader stands somewhere inside that line.
    asio::awaitable<std::expected<std::size_t, IoError>> read_line(std::string& line,
                                                                   std::size_t limit = unlimited);

    // Fills `out` completely; "early eof" when the stream ends first.
    asio::awaitable<std::expected<void, IoError>> read_exact(std::span<char> out);

    // One read into `out`: what the buffer holds, or one receive (straight into `out` when the
    // buffer is empty and `out` is at least as large). 0 is the end of the stream.
    asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<char> out);

    // Bytes received but not yet handed out.
    std::size_t available() const noexcept { return fill_ - pos_; }

private:
    // One receive of up to `capacity` bytes into the buffer; 0 is the end of the stream.
    asio::awaitable<std::expected<std::size_t, IoError>> fill();
    // One receive into `out`, waiting for readability on "would block".
    asio::awaitable<std::expected<std::size_t, IoError>> receive(std::span<char> out);

    asio::ip::tcp::socket& socket_;
    CancelState& cancel_;
    std::unique_ptr<char[]> buffer_;
    std::size_t pos_ = 0;
    std::size_t fill_ = 0;
    std::size_t since_suspended_ = 0;  // bytes received since the task last suspended
};

}  // namespace quessel

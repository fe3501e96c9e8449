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
    static constexpr std::size_t capacity = 8192;

    BufferedReader(asio::ip::tcp::socket& socket, CancelState& cancel);

    // Appends one line (up to and including LF, or to the end of the stream) to `line`.
    // Returns the bytes appended (0 at the end of the stream). If the text with the appended
    // bytes is not valid UTF-8, `line` is set back and the error is
    // "stream did not contain valid UTF-8".
    asio::awaitable<std::expected<std::size_t, IoError>> read_line(std::string& line);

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
};

}  // namespace quessel

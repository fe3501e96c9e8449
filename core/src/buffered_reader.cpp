#include "quesselcore/buffered_reader.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <format>

#include "quesselcore/reply.hpp"
#include "quesselcore/transport.hpp"

namespace quessel {

BufferedReader::BufferedReader(asio::ip::tcp::socket& socket, CancelState& cancel)
    : socket_(socket), cancel_(cancel), buffer_(std::make_unique<char[]>(capacity)) {}

asio::awaitable<std::expected<std::size_t, IoError>> BufferedReader::receive(std::span<char> out) {
    // Only a task that reads on is turned out: the last receive of a reply never yields.
    if (since_suspended_ >= turn_budget) {
        auto turned = co_await yield_turn(cancel_);
        if (!turned) co_return std::unexpected(std::move(turned.error()));
        since_suspended_ = 0;
    }
    const std::size_t length = std::min(out.size(), turn_budget - since_suspended_);
    const int fd = socket_.native_handle();
    for (;;) {
        const ssize_t received = ::recv(fd, out.data(), length, 0);
        if (received >= 0) {
            since_suspended_ += static_cast<std::size_t>(received);
            co_return static_cast<std::size_t>(received);
        }
        const int code = errno;
        if (code == EINTR) continue;
        // A connection shut down for receiving has simply ended.
        if (code == ESHUTDOWN) co_return 0;
        if (code != EAGAIN && code != EWOULDBLOCK) co_return std::unexpected(IoError::os(code));
        auto ready = co_await wait_ready(socket_, asio::socket_base::wait_read, cancel_);
        if (!ready) co_return std::unexpected(std::move(ready.error()));
        since_suspended_ = 0;
    }
}

asio::awaitable<std::expected<std::size_t, IoError>> BufferedReader::fill() {
    auto received = co_await receive({buffer_.get(), capacity});
    if (!received) co_return received;
    pos_ = 0;
    fill_ = *received;
    co_return fill_;
}

asio::awaitable<std::expected<std::size_t, IoError>> BufferedReader::read_some(
    std::span<char> out) {
    if (pos_ == fill_ && out.size() >= capacity) co_return co_await receive(out);
    if (pos_ == fill_) {
        auto filled = co_await fill();
        if (!filled) co_return filled;
    }
    const std::size_t n = std::min(available(), out.size());
    std::memcpy(out.data(), buffer_.get() + pos_, n);
    pos_ += n;
    co_return n;
}

asio::awaitable<std::expected<std::size_t, IoError>> BufferedReader::read_line(std::string& line,
                                                                               std::size_t limit) {
    const std::size_t original_size = line.size();
    std::expected<std::size_t, IoError> result = 0;
    for (;;) {
        if (pos_ == fill_) {
            auto filled = co_await fill();
            if (!filled) {
                result = std::unexpected(std::move(filled.error()));
                break;
            }
        }
        const char* begin = buffer_.get() + pos_;
        const std::size_t count = available();
        const std::size_t room = limit - std::min(limit, line.size());
        // Only a LF within the room ends a line that fits.
        const std::size_t looked_at = std::min(count, room);
        const void* newline = std::memchr(begin, '\n', looked_at);
        if (newline == nullptr && count > room) {
            // Past the limit what the bytes are no longer matters, not even as UTF-8.
            line.resize(original_size);
            co_return std::unexpected(
                IoError::message(std::format("first line of the reply exceeds {} bytes", limit)));
        }
        const std::size_t taken =
            newline ? static_cast<const char*>(newline) - begin + std::size_t{1} : count;
        // Grown once, straight to the limit: growing step by step would double past it.
        if (limit != unlimited && line.size() + taken > line.capacity()) line.reserve(limit);
        line.append(begin, taken);
        pos_ += taken;
        if (newline || taken == 0) break;
    }
    // A transport error wins over the text check, but the text is set back either way.
    const bool valid = is_utf8(line);
    if (!valid) line.resize(original_size);
    if (!result) co_return result;
    if (!valid) co_return std::unexpected(IoError::message("stream did not contain valid UTF-8"));
    co_return line.size() - original_size;
}

asio::awaitable<std::expected<void, IoError>> BufferedReader::read_exact(std::span<char> out) {
    while (!out.empty()) {
        auto read = co_await read_some(out);
        if (!read) co_return std::unexpected(std::move(read.error()));
        if (*read == 0) co_return std::unexpected(IoError::message("early eof"));
        out = out.subspan(*read);
    }
    co_return std::expected<void, IoError>{};
}

}  // namespace quessel

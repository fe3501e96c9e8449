// The transport operations the registry client relies on: connect, write all, and the two
// waits that every socket wait and every long read go through (wait_ready, yield_turn), where a
// task's cancellation lands.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "quesselcore/blocking_pool.hpp"
#include "quesselcore/cancel_state.hpp"
#include "quesselcore/errors.hpp"

struct addrinfo;

namespace quessel {

// A failed connect: either a transport error or a failure that is not an ordinary one
// (no thread for the resolution step).
using ConnectFailure = std::variant<IoError, UnexpectedFailure>;

// Connects to "host:port". A literal socket address ("192.0.2.1:43", "[2001:db8::1]:43") is
// used as it is; anything else is resolved on `pool` while the task waits. Every address is
// tried in order; the last attempt's error is kept. No time limit, no retry, no socket option.
// Runs on, and returns a socket bound to, the calling coroutine's executor.
asio::awaitable<std::expected<asio::ip::tcp::socket, ConnectFailure>> connect(
    std::string_view address, BlockingPool& pool, CancelState& cancel);

// Tries each address in order, closing a failed attempt's socket before the next; the last
// attempt's error is kept. An empty list gives "could not resolve to any address".
asio::awaitable<std::expected<asio::ip::tcp::socket, IoError>> connect_any(
    std::span<const asio::ip::tcp::endpoint> addresses, CancelState& cancel);

// The addresses of a resolver result, in its order, with `port`: IPv4 and IPv6 entries only,
// duplicates kept.
std::vector<asio::ip::tcp::endpoint> endpoints_from(const addrinfo* entries, std::uint16_t port);

// Sends every byte, waiting for writability on "would block".
asio::awaitable<std::expected<void, IoError>> write_all(
    asio::ip::tcp::socket& socket, std::span<const char> bytes, CancelState& cancel);

// Waits until the socket is ready for `type`; IoError::cancelled when the signal arrived
// before or during the wait.
asio::awaitable<std::expected<void, IoError>> wait_ready(
    asio::ip::tcp::socket& socket, asio::socket_base::wait_type type, CancelState& cancel);

// Gives the worker back to the other tasks queued on it, then resumes the calling task: a wait
// that never waits for the network, for a task that could otherwise keep reading (a peer that
// sends as fast as the task reads never makes it wait). IoError::cancelled when the signal
// arrived before the wait or while others ran.
asio::awaitable<std::expected<void, IoError>> yield_turn(CancelState& cancel);

}  // namespace quessel

// Connect and write all, on non-blocking sockets that we make ourselves (Asio's own sockets
// would be inheritable). Cancellation lands in three places: every socket wait goes through
// wait_ready; the wait for a name lookup on the pool (resolve) has a slot handler of its own,
// which ends that wait at once and drops the lookup's result when it comes; and yield_turn, where
// a reader that kept its worker for a whole budget of bytes gives it back.
#include "quesselcore/transport.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/any_completion_handler.hpp>
#include <asio/as_tuple.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quesselcore/platform.hpp"

namespace quessel {

using asio::ip::tcp;

namespace {

using Endpoints = std::vector<tcp::endpoint>;
using Resolution = std::expected<Endpoints, ConnectFailure>;

// One or more ASCII digits with a value up to `max`; leading zeros allowed.
template <typename T>
std::optional<T> parse_decimal(std::string_view text, T max) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > max) return std::nullopt;
    }
    return static_cast<T>(value);
}

constexpr auto max_port = std::numeric_limits<std::uint16_t>::max();

// "a.b.c.d:port" or "[v6]:port" ("[v6%scope]:port"), taken as it is, without the resolver.
std::optional<tcp::endpoint> literal_endpoint(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || text.substr(close + 1, 1) != ":")
            return std::nullopt;
        std::string_view host = text.substr(1, close - 1);
        const auto port = parse_decimal<std::uint16_t>(text.substr(close + 2), max_port);
        if (!port) return std::nullopt;
        std::uint32_t scope = 0;
        if (const auto percent = host.find('%'); percent != std::string_view::npos) {
            const auto parsed = parse_decimal<std::uint32_t>(
                host.substr(percent + 1), std::numeric_limits<std::uint32_t>::max());
            if (!parsed) return std::nullopt;
            scope = *parsed;
            host = host.substr(0, percent);
        }
        in6_addr raw{};
        if (::inet_pton(AF_INET6, std::string(host).c_str(), &raw) != 1) return std::nullopt;
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &raw, bytes.size());
        return tcp::endpoint(asio::ip::address_v6(bytes, scope), *port);
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1), max_port);
    if (!port) return std::nullopt;
    in_addr raw{};
    // inet_pton takes exactly four dotted decimal parts, no leading zeros.
    if (::inet_pton(AF_INET, std::string(text.substr(0, colon)).c_str(), &raw) != 1)
        return std::nullopt;
    return tcp::endpoint(asio::ip::address_v4(ntohl(raw.s_addr)), *port);
}

struct HostPort {
    std::string host;
    std::uint16_t port;
};

std::expected<HostPort, IoError> split_host_port(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return std::unexpected(IoError::message("invalid socket address"));
    std::string_view port_text = address.substr(colon + 1);
    if (port_text.starts_with('+')) port_text.remove_prefix(1);
    const auto port = parse_decimal<std::uint16_t>(port_text, max_port);
    if (!port) return std::unexpected(IoError::message("invalid port value"));
    const std::string_view host = address.substr(0, colon);
    if (host.find('\0') != std::string_view::npos)
        return std::unexpected(IoError::message("file name contained an unexpected NUL byte"));
    return HostPort{std::string(host), *port};
}

// Before the first lookup and the first socket. The socket layer cannot fail to start on
// Linux; on a platform where it can, the connect fails with this one text whichever step
// needed it first.
std::expected<void, IoError> start_socket_layer() {
    if (platform::start_socket_layer()) return {};
    return std::unexpected(IoError::message("task panicked"));
}

// Runs on a pool thread.
Resolution resolve_blocking(const std::string& host, std::uint16_t port) {
    if (auto started = start_socket_layer(); !started)
        return std::unexpected(std::move(started.error()));
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* entries = nullptr;
    int status = 0;
    int saved_errno = 0;
    {
        const platform::LookupUnderWay under_way;
        status = ::getaddrinfo(host.c_str(), nullptr, &hints, &entries);
        saved_errno = errno;
    }
    if (status != 0) {
        const auto error = platform::resolver_error(status, saved_errno);
        return std::unexpected(IoError::resolver(error.code, error.message));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(entries, &::freeaddrinfo);
    return endpoints_from(entries, port);
}

// Shared by the waiting task and the pool thread, which may outlive the wait. Only the task's
// worker thread touches it: the pool thread posts its result there. The result is kept here,
// not passed to the handler, and read by the task once it resumes.
struct PendingLookup {
    std::optional<Resolution> result;
    asio::any_completion_handler<void()> handler;

    void complete(Resolution outcome) {
        if (!handler) return;  // the wait already ended: cancelled
        result.emplace(std::move(outcome));
        std::exchange(handler, nullptr)();
    }
};

asio::awaitable<Resolution> resolve(HostPort target, BlockingPool& pool, CancelState& cancel) {
    if (cancel.requested()) co_return std::unexpected(IoError::cancelled());
    const auto executor = co_await asio::this_coro::executor;
    const auto pending = std::make_shared<PendingLookup>();
    auto initiate = [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        pending->handler = std::move(handler);
        if (slot.is_connected()) {
            // Runs on the task's worker, inside the posted request: the wait ends now, and the
            // lookup's result is dropped when it comes.
            slot.assign([pending = pending, executor](asio::cancellation_type) {
                asio::post(executor,
                           [pending] { pending->complete(std::unexpected(IoError::cancelled())); });
            });
        }
        auto spawned = pool.spawn_lookup([pending = pending, target = std::move(target),
                                          work = asio::make_work_guard(executor)]() mutable {
            auto result = std::make_shared<Resolution>(resolve_blocking(target.host, target.port));
            asio::post(work.get_executor(),
                       [pending, result] { pending->complete(std::move(*result)); });
            work.reset();
        });
        if (!spawned) {
            asio::post(executor, [pending = pending, message = std::move(spawned.error())] {
                pending->complete(std::unexpected(UnexpectedFailure{
                    "no thread could be started for name resolution: " + message}));
            });
        }
    };
    auto token = asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable);
    co_await asio::async_initiate<decltype(token), void()>(initiate, token);
    cancel.slot().clear();
    // complete() sets the result before it resumes this wait, on every path.
    co_return std::move(*pending->result);  // NOLINT(bugprone-unchecked-optional-access)
}

// True when a connection under way has already succeeded or failed (writable, or an error),
// without waiting.
bool settled_now(int fd) noexcept {
    pollfd entry{fd, POLLOUT, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

asio::awaitable<std::expected<tcp::socket, IoError>> connect_one(const tcp::endpoint& address,
                                                                 CancelState& cancel) {
    if (auto started = start_socket_layer(); !started)
        co_return std::unexpected(std::move(started.error()));
    const int fd =
        ::socket(address.data()->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return std::unexpected(IoError::os(errno));
    const int started = ::connect(fd, address.data(), static_cast<socklen_t>(address.size()));
    const int start_error = started == 0 ? 0 : errno;
    if (started != 0 && start_error != EINPROGRESS) {
        ::close(fd);
        co_return std::unexpected(IoError::os(start_error));
    }
    tcp::socket socket(co_await asio::this_coro::executor);
    std::error_code assigned;
    socket.assign(address.protocol(), fd, assigned);
    if (assigned) {
        ::close(fd);
        co_return std::unexpected(IoError::os(assigned.value()));
    }
    if (started != 0) {
        // With a nearby peer (loopback above all) the handshake is often over by the time
        // connect returns: a poll that does not wait spares the reactor's round trip.
        if (cancel.requested()) co_return std::unexpected(IoError::cancelled());
        if (!settled_now(fd)) {
            auto ready = co_await wait_ready(socket, tcp::socket::wait_write, cancel);
            if (!ready) co_return std::unexpected(std::move(ready.error()));
        }
        int pending = 0;
        socklen_t length = sizeof pending;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
        if (pending != 0) co_return std::unexpected(IoError::os(pending));
    }
    co_return socket;
}

}  // namespace

std::vector<tcp::endpoint> endpoints_from(const addrinfo* entries, std::uint16_t port) {
    std::vector<tcp::endpoint> endpoints;
    for (const addrinfo* entry = entries; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in address;
            std::memcpy(&address, entry->ai_addr, sizeof address);
            endpoints.emplace_back(asio::ip::address_v4(ntohl(address.sin_addr.s_addr)), port);
        } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 address;
            std::memcpy(&address, entry->ai_addr, sizeof address);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &address.sin6_addr, bytes.size());
            endpoints.emplace_back(asio::ip::address_v6(bytes, address.sin6_scope_id), port);
        }
    }
    return endpoints;
}

asio::awaitable<std::expected<tcp::socket, IoError>> connect_any(
    std::span<const tcp::endpoint> addresses, CancelState& cancel) {
    std::optional<IoError> last;
    for (const auto& address : addresses) {
        auto attempt = co_await connect_one(address, cancel);
        if (attempt) co_return std::move(*attempt);
        if (attempt.error().kind == IoError::Kind::cancelled)
            co_return std::unexpected(std::move(attempt.error()));
        last = std::move(attempt.error());
    }
    if (!last) co_return std::unexpected(IoError::message("could not resolve to any address"));
    co_return std::unexpected(std::move(*last));
}

asio::awaitable<std::expected<tcp::socket, ConnectFailure>> connect(std::string_view address,
                                                                    BlockingPool& pool,
                                                                    CancelState& cancel) {
    Endpoints endpoints;
    if (auto literal = literal_endpoint(address)) {
        endpoints.push_back(*literal);
    } else {
        auto target = split_host_port(address);
        if (!target) co_return std::unexpected(ConnectFailure(std::move(target.error())));
        auto resolved = co_await resolve(std::move(*target), pool, cancel);
        if (!resolved) co_return std::unexpected(std::move(resolved.error()));
        endpoints = std::move(*resolved);
    }
    auto connected = co_await connect_any(endpoints, cancel);
    if (!connected) co_return std::unexpected(ConnectFailure(std::move(connected.error())));
    co_return std::move(*connected);
}

asio::awaitable<std::expected<void, IoError>> write_all(tcp::socket& socket,
                                                        std::span<const char> bytes,
                                                        CancelState& cancel) {
    const int fd = socket.native_handle();
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent == 0) co_return std::unexpected(IoError::write_zero());
        const int code = errno;
        if (code == EINTR) continue;
        if (code != EAGAIN && code != EWOULDBLOCK) co_return std::unexpected(IoError::os(code));
        auto ready = co_await wait_ready(socket, tcp::socket::wait_write, cancel);
        if (!ready) co_return std::unexpected(std::move(ready.error()));
    }
    co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<void, IoError>> wait_ready(tcp::socket& socket,
                                                         asio::socket_base::wait_type type,
                                                         CancelState& cancel) {
    if (cancel.requested()) co_return std::unexpected(IoError::cancelled());
    auto [error] = co_await socket.async_wait(
        type, asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    // The slot keeps the wait's cancellation handler, which points into this socket, until it
    // is replaced: drop it now, since the socket may be gone when a later request comes.
    cancel.slot().clear();
    if (error == asio::error::operation_aborted || (error && cancel.requested()))
        co_return std::unexpected(IoError::cancelled());
    if (error) co_return std::unexpected(IoError::os(error.value()));
    co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<void, IoError>> yield_turn(CancelState& cancel) {
    if (cancel.requested()) co_return std::unexpected(IoError::cancelled());
    // Posted, never dispatched: the task goes to the back of its worker's queue, behind the
    // handlers already there (a cancellation request among them) and behind the reactor's next
    // look at the sockets of the worker's other tasks.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (cancel.requested()) co_return std::unexpected(IoError::cancelled());
    co_return std::expected<void, IoError>{};
}

}  // namespace quessel

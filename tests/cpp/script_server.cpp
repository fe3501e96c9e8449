#include "script_server.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support.hpp"

namespace quessel::test {

std::vector<Step> send_in_pieces(const std::string& bytes, std::size_t piece,
                                 std::chrono::milliseconds between) {
    std::vector<Step> steps;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (at > 0 && between.count() > 0) steps.push_back(pause(between));
        steps.push_back(send(bytes.substr(at, piece)));
    }
    return steps;
}

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "script server: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

}  // namespace

ScriptServer::ScriptServer(std::vector<Step> script, std::string bind_address)
    : script_(std::move(script)), bind_address_(std::move(bind_address)) {
    sockaddr_storage storage{};
    socklen_t length;
    const bool v6 = bind_address_.find(':') != std::string::npos;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        if (::inet_pton(AF_INET6, bind_address_.c_str(), &a->sin6_addr) != 1) fail("address");
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        if (::inet_pton(AF_INET, bind_address_.c_str(), &a->sin_addr) != 1) fail("address");
        length = sizeof *a;
    }
    listener_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) fail("socket");
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&storage), length) != 0) fail("bind");
    if (::listen(listener_, 16) != 0) fail("listen");
    if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        fail("getsockname");
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) fail("eventfd");
    deadline_ = std::chrono::steady_clock::now() + hang_limit;
    thread_ = std::thread([this] { serve(); });
}

ScriptServer::~ScriptServer() {
    stop();
    ::close(stop_);
}

std::string ScriptServer::address() const {
    const bool v6 = bind_address_.find(':') != std::string::npos;
    return (v6 ? "[" + bind_address_ + "]" : bind_address_) + ":" + std::to_string(port_);
}

void ScriptServer::go() {
    {
        std::lock_guard lock(mutex_);
        ++gos_;
    }
    changed_.notify_all();
}

bool ScriptServer::take_go() {
    if (gos_ > gos_taken_) {
        ++gos_taken_;
        return true;
    }
    return stopping_;
}

void ScriptServer::wait_received(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline_, [&] { return record_.received.size() >= bytes; })) {
        std::fprintf(stderr, "script server: %zu bytes did not arrive\n", bytes);
        std::_Exit(3);
    }
}

void ScriptServer::wait_sent(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline_, [&] { return record_.sent >= bytes; })) {
        std::fprintf(stderr, "script server: %zu bytes were not sent\n", bytes);
        std::_Exit(3);
    }
}

void ScriptServer::wait_taken(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline_, [&] { return record_.taken >= bytes; })) {
        std::fprintf(stderr, "script server: %zu bytes were not taken in by the client\n", bytes);
        std::_Exit(3);
    }
}

std::size_t ScriptServer::sent() {
    std::lock_guard lock(mutex_);
    return record_.sent;
}

Record ScriptServer::stop() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stop_, &one, sizeof one);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    std::lock_guard lock(mutex_);
    return record_;
}

Record ScriptServer::finish() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return record_;
}

bool ScriptServer::wait_for(int fd, short events) {
    pollfd fds[2] = {{fd, events, 0}, {stop_, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    return ready > 0 && (fds[1].revents & POLLIN) == 0;
}

// False when a send failed (its errno is recorded) or the wait for room ended.
bool ScriptServer::send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!wait_for(fd, POLLOUT)) return false;
            continue;
        }
        std::lock_guard lock(mutex_);
        if (n < 0) {
            record_.send_error = errno;
            return false;
        }
        record_.sent += static_cast<std::size_t>(n);
        changed_.notify_all();
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// False when the client has closed (or the wait ended).
bool ScriptServer::receive_some(int fd) {
    if (!wait_for(fd, POLLIN)) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    std::lock_guard lock(mutex_);
    if (n <= 0) {
        // A client that closes with our closing line unread resets instead of closing: that is
        // a close as well.
        record_.client_closed = n == 0 || errno == ECONNRESET;
        changed_.notify_all();
        return false;
    }
    record_.received.append(chunk, static_cast<std::size_t>(n));
    changed_.notify_all();
    return true;
}

// Plays the script; false when it ended the connection itself.
bool ScriptServer::play(int connection) {
    for (const Step& step : script_) {
        switch (step.kind) {
        case Step::Kind::await_query:
            for (;;) {
                {
                    std::lock_guard lock(mutex_);
                    if (record_.received.find('\n') != std::string::npos) break;
                }
                if (!receive_some(connection)) break;
            }
            break;
        case Step::Kind::send: {
            // A client that already gave up makes this fail; the record shows what it did.
            const ssize_t n =
                ::send(connection, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
            std::lock_guard lock(mutex_);
            if (n < 0) record_.send_error = errno;
            if (n > 0) record_.sent += static_cast<std::size_t>(n);
            changed_.notify_all();
            if (n != static_cast<ssize_t>(step.bytes.size())) return true;
            break;
        }
        case Step::Kind::endless:
            for (std::size_t sent = 0; sent < step.limit; sent += step.bytes.size())
                if (!send_all(connection, step.bytes)) return true;
            break;
        case Step::Kind::stream: {
            // A deep send queue: the stream is never caught up with by a reader that has the
            // worker to itself, whatever this thread's scheduling (a reader that had to wait
            // would give the worker's other tasks their turn anyway). Past the system's limit for
            // SO_SNDBUF, hence the forcing (root in the test namespace): without it, a test that
            // counts on the depth would wait for room that never comes.
            const int deep = 64 << 20;
            if (::setsockopt(connection, SOL_SOCKET, SO_SNDBUFFORCE, &deep, sizeof deep) != 0)
                fail("SO_SNDBUFFORCE for a deep send queue");
            for (std::size_t sent = 0; sent < step.limit; sent += step.bytes.size()) {
                {
                    std::lock_guard lock(mutex_);
                    if (take_go()) break;
                }
                if (!send_all(connection, step.bytes)) return true;
            }
            break;
        }
        case Step::Kind::pause:
            std::this_thread::sleep_for(step.delay);
            break;
        case Step::Kind::await_go: {
            std::unique_lock lock(mutex_);
            changed_.wait_until(lock, deadline_, [&] { return take_go(); });
            break;
        }
        case Step::Kind::await_taken:
            // Nothing left unacknowledged: the client's kernel has it all. Looked at every
            // millisecond, ending with the session.
            for (;;) {
                int unacknowledged = 0;
                if (::ioctl(connection, SIOCOUTQ, &unacknowledged) != 0) fail("SIOCOUTQ");
                if (unacknowledged == 0) {
                    std::lock_guard lock(mutex_);
                    record_.taken = record_.sent;
                    changed_.notify_all();
                    break;
                }
                pollfd stop{stop_, POLLIN, 0};
                if (::poll(&stop, 1, 1) > 0 || std::chrono::steady_clock::now() > deadline_)
                    return true;
            }
            break;
        case Step::Kind::close:
            ::shutdown(connection, SHUT_WR);
            break;
        case Step::Kind::reset: {
            const linger abort{1, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            ::close(connection);
            return false;
        }
        }
    }
    return true;
}

void ScriptServer::serve() {
    if (!wait_for(listener_, POLLIN)) {
        ::close(listener_);
        return;
    }
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener_);
    if (connection < 0) return;
    {
        std::lock_guard lock(mutex_);
        record_.accepted = true;
    }
    if (!play(connection)) return;
    while (receive_some(connection)) {}
    ::close(connection);
}

}  // namespace quessel::test

// Shared test support: the runtime the tests drive, a hang-bounded runner for coroutines, the
// descriptor count, and names of our own in the test namespace's hosts file.
#pragma once

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quesselcore/errors.hpp"
#include "quesselcore/registry_client.hpp"
#include "quesselcore/runtime.hpp"

namespace quessel::test {

// Long enough for a loaded machine; only there to turn a hang into a failure.
inline constexpr auto hang_limit = std::chrono::seconds(20);

// The process's runtime, started on first use with one worker, never destroyed.
Runtime& runtime();
asio::io_context& worker();

// Runs `task` on `context` and waits for its result. A task that does not end within
// hang_limit ends the test process: its frame still refers to the caller's stack.
template <typename T>
T run_on(asio::io_context& context, asio::awaitable<T> task) {
    // use_future needs a default-constructible result; a socket is not.
    auto boxed = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(inner);
    };
    auto result = asio::co_spawn(context, boxed(std::move(task)), asio::use_future);
    if (result.wait_for(hang_limit) != std::future_status::ready) {
        std::fprintf(stderr, "a task did not end within the hang limit\n");
        std::_Exit(3);
    }
    // boxed() returns a value on every path.
    return std::move(*result.get());  // NOLINT(bugprone-unchecked-optional-access)
}

inline void run_on(asio::io_context& context, asio::awaitable<void> task) {
    auto result = asio::co_spawn(context, std::move(task), asio::use_future);
    if (result.wait_for(hang_limit) != std::future_status::ready) {
        std::fprintf(stderr, "a task did not end within the hang limit\n");
        std::_Exit(3);
    }
    result.get();
}

template <typename T>
T run(asio::awaitable<T> task) {
    return run_on(worker(), std::move(task));
}

// Keeps an object that is never destroyed (its detached threads may use it) reachable, so a
// leak checker does not take it for a leak.
void* keep_forever_untyped(void* object);
template <typename T>
T* keep_forever(T* object) {
    keep_forever_untyped(object);
    return object;
}

std::size_t open_descriptors();

// Checks that a test leaves no descriptor open. The runtime is started first, so its own
// descriptors are counted on both sides.
class NoLeakTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    std::size_t before_ = 0;
};

// Adds "address name" lines to the hosts file of the test namespace (once each, under a lock,
// since tests run in parallel). False when not running in such a namespace.
bool add_hosts_entries(const std::vector<std::pair<std::string, std::string>>& entries);

// The addresses that getaddrinfo gives for `name` (stream sockets, any family), in its order.
std::vector<std::string> resolver_order(const std::string& name);

// Waits until `fd` has at least `bytes` bytes queued for reading.
void wait_queued(int fd, std::size_t bytes);

}  // namespace quessel::test

namespace quessel::test {

using Outcome = std::expected<std::vector<std::string>, QueryFailure>;

// Connects, asks for the prefixes of `asn` and copies them out, as the query task does.
asio::awaitable<Outcome> fetch(std::string address, std::int32_t asn, BlockingPool& pool,
                               CancelState& cancel);

// fetch() on the test worker with the runtime's pool and a cancellation state of its own.
Outcome fetch_now(const std::string& address, std::int32_t asn = 3333);

std::string show(const Outcome& outcome);

// A socket bound to `address` and an ephemeral (or given) port that never listens: connecting
// to it is refused. Closed on destruction.
class RefusingPort {
public:
    explicit RefusingPort(const std::string& address, std::uint16_t port = 0);
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    bool bound() const noexcept { return fd_ >= 0; }
    std::uint16_t port() const noexcept { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace quessel::test

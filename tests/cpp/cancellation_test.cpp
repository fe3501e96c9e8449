// The task's cancellation request: it ends the wait under way, or the next one, with Cancelled,
// and the connection is closed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>

#include "quesselcore/registry_client.hpp"
#include "script_server.hpp"
#include "support.hpp"

namespace quessel {
namespace {

using namespace test;

// Starts `task` on the worker; the caller requests cancellation and then takes the outcome.
template <typename T>
std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(worker(), std::move(task), asio::use_future);
}

template <typename T>
T outcome_of(std::future<T>& future) {
    if (future.wait_for(hang_limit) != std::future_status::ready) {
        std::fprintf(stderr, "a cancelled task did not end\n");
        std::_Exit(3);
    }
    return future.get();
}

// Requests cancellation from another thread, as the done callback does: posted to the worker.
void request(CancelState& cancel) {
    asio::post(worker(), [&cancel] { cancel.request(); });
}

class Cancellation : public NoLeakTest {};

TEST_F(Cancellation, WhileWaitingForTheReply) {
    ScriptServer server({await_query()});  // and then never answers
    CancelState cancel;
    auto future = start(fetch(server.address(), 3333, runtime().blocking(), cancel));
    server.wait_received(9);
    request(cancel);
    EXPECT_EQ(show(outcome_of(future)), "Cancelled");
    const Record record = server.finish();
    EXPECT_EQ(record.received, "!gAS3333\n");
    EXPECT_TRUE(record.client_closed);
}

TEST_F(Cancellation, WhileWaitingInTheBlock) {
    ScriptServer server({await_query(), send("A29\n192.0.2.0/24")});  // the rest never comes
    CancelState cancel;
    auto future = start(fetch(server.address(), 3333, runtime().blocking(), cancel));
    server.wait_received(9);
    // The first line has arrived once the client is waiting; a request at any point ends it.
    request(cancel);
    EXPECT_EQ(show(outcome_of(future)), "Cancelled");
    EXPECT_TRUE(server.finish().client_closed);
}

// A request that comes between waits is seen at the next wait: the query, which needs no
// wait, is still sent. (The server does not answer: a reply already there would need no wait.)
TEST_F(Cancellation, RequestBeforeAWaitEndsAtTheWait) {
    ScriptServer server({await_query()});
    auto outcome = run([&]() -> asio::awaitable<Outcome> {
        CancelState cancel;
        auto client =
            co_await RegistryClient::connect(server.address(), runtime().blocking(), cancel);
        if (!client) co_return std::unexpected(client.error());
        cancel.request();
        auto prefixes = co_await client->route_prefixes(3333, cancel);
        if (!prefixes) co_return std::unexpected(prefixes.error());
        co_return std::vector<std::string>{};
    }());
    EXPECT_EQ(show(outcome), "Cancelled");
    const Record record = server.finish();
    EXPECT_EQ(record.received, "!gAS3333\n");
    EXPECT_TRUE(record.client_closed);
}

// The name lookup is a wait too: a request made before it means no lookup is started (a pool
// without threads would otherwise make this an unexpected failure).
TEST_F(Cancellation, RequestBeforeTheLookup) {
    static BlockingPool* const no_threads = keep_forever(new BlockingPool(0));
    auto outcome = run([&]() -> asio::awaitable<Outcome> {
        CancelState cancel;
        cancel.request();
        co_return co_await fetch("localhost:43", 3333, *no_threads, cancel);
    }());
    EXPECT_EQ(show(outcome), "Cancelled");
}

// The lookup's thread is busy elsewhere, so the lookup hangs: the request ends the wait at
// once, and the lookup's late result is dropped (no connection is made).
TEST_F(Cancellation, WhileTheLookupRuns) {
    static BlockingPool* const one_thread = keep_forever(new BlockingPool(1));
    std::promise<void> release;
    ASSERT_TRUE(one_thread->spawn([released = release.get_future()] { released.wait(); }));

    ScriptServer server({await_query(), send("A0\n")}, "127.0.0.1");
    CancelState cancel;
    auto future =
        start(fetch("localhost:" + std::to_string(server.port()), 3333, *one_thread, cancel));
    request(cancel);
    EXPECT_EQ(show(outcome_of(future)), "Cancelled");

    // Let the lookup run, wait for it through the pool's one thread, then for its result to
    // reach the worker.
    release.set_value();
    std::promise<void> drained;
    ASSERT_TRUE(one_thread->spawn([&] { drained.set_value(); }));
    ASSERT_EQ(drained.get_future().wait_for(hang_limit), std::future_status::ready);
    run([]() -> asio::awaitable<int> { co_return 0; }());
    EXPECT_FALSE(server.stop().accepted);
}

// The future can be cancelled after the outcome is made: the request then finds no wait, and
// no wait's leftovers (the connection is gone by then).
TEST_F(Cancellation, RequestAfterTheEndIsHarmless) {
    ScriptServer server({await_query(), send("A13\n192.0.2.0/24\n")});
    CancelState cancel;
    auto future = start(fetch(server.address(), 3333, runtime().blocking(), cancel));
    EXPECT_EQ(show(outcome_of(future)), "prefixes: 192.0.2.0/24");
    request(cancel);
    run([&]() -> asio::awaitable<bool> { co_return cancel.requested(); }());
    EXPECT_TRUE(server.finish().client_closed);
}

// A listener whose queue is full drops new connection requests, so a connect to it hangs.
class FullListener {
public:
    FullListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* const raw = reinterpret_cast<sockaddr*>(&address);
        if (::bind(listener_, raw, length) != 0 || ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, raw, &length) != 0)
            return;  // never ready()
        port_ = ntohs(address.sin_port);
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        filled_ = ::connect(filler_, raw, length) == 0;
    }
    ~FullListener() {
        ::close(filler_);
        ::close(listener_);
    }
    bool ready() const { return filled_; }
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
    bool filled_ = false;
};

struct HangingConnect {
    const char* name;
    const char* host;  // "localhost" tries ::1 (refused) first, then 127.0.0.1
};

class CancelWhileConnecting : public NoLeakTest,
                              public ::testing::WithParamInterface<HangingConnect> {};

TEST_P(CancelWhileConnecting, EndsTheAttempt) {
    FullListener full;
    ASSERT_TRUE(full.ready());
    CancelState cancel;
    auto future = start(fetch(std::string(GetParam().host) + ":" + std::to_string(full.port()),
                              3333, runtime().blocking(), cancel));
    // Only a wait can end this call: the connect to the full listener never completes.
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    request(cancel);
    EXPECT_EQ(show(outcome_of(future)), "Cancelled");
}

INSTANTIATE_TEST_SUITE_P(Cancellation, CancelWhileConnecting,
                         ::testing::Values(HangingConnect{"literal_address", "127.0.0.1"},
                                           HangingConnect{"second_resolved_address", "localhost"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quessel

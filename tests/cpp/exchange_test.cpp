// The exchange on the wire: exactly one query, nothing else sent, the closing line never read.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <climits>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "quesselcore/buffered_reader.hpp"
#include "quesselcore/registry_client.hpp"
#include "quesselcore/runtime.hpp"
#include "script_server.hpp"
#include "support.hpp"

namespace quessel {
namespace {

using namespace test;

struct QueryCase {
    const char* name;
    std::int32_t asn;
    std::string bytes;
};

class QueryBytes : public NoLeakTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryBytes, OnlyTheQueryIsSent) {
    const auto& c = GetParam();
    EXPECT_EQ(RegistryClient::query_text(c.asn), c.bytes);
    ScriptServer server({await_query(), send("A0\n")});
    EXPECT_EQ(show(fetch_now(server.address(), c.asn)), "prefixes:");
    const Record record = server.finish();
    // The server records until the client closes, so anything sent after the query shows here.
    EXPECT_EQ(record.received, c.bytes);
    EXPECT_TRUE(record.client_closed);
}

INSTANTIATE_TEST_SUITE_P(Asn, QueryBytes,
                         ::testing::Values(QueryCase{"as3333", 3333, "!gAS3333\n"},
                                           QueryCase{"zero", 0, "!gAS0\n"},
                                           QueryCase{"minus_one", -1, "!gAS-1\n"},
                                           QueryCase{"int32_max", INT32_MAX, "!gAS2147483647\n"},
                                           QueryCase{"int32_min", INT32_MIN, "!gAS-2147483648\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The closing line arrives after the block, in a segment of its own: the client has its
// answer without it, and leaves it unread in the socket.
TEST_F(NoLeakTest, ClosingLineIsNeverRead) {
    const std::string block = "192.0.2.0/24 198.51.100.0/24\n";
    ScriptServer server({await_query(), send("A29\n" + block), await_go(), send("C\n")});
    auto left = run([&]() -> asio::awaitable<std::string> {
        CancelState cancel;
        auto client =
            co_await RegistryClient::connect(server.address(), runtime().blocking(), cancel);
        if (!client) co_return "connect failed: " + describe(client.error());
        auto prefixes = co_await client->route_prefixes(3333, cancel);
        if (!prefixes) co_return "query failed: " + describe(prefixes.error());
        EXPECT_EQ(prefixes->size(), 2u);
        server.go();
        // Wait for the closing line to arrive, then look without taking it.
        const int fd = client->socket().native_handle();
        pollfd readable{fd, POLLIN, 0};
        ::poll(&readable, 1, 20000);
        char unread[16];
        const ssize_t n = ::recv(fd, unread, sizeof unread, MSG_PEEK | MSG_DONTWAIT);
        co_return n < 0 ? std::string("nothing") : std::string(unread, static_cast<std::size_t>(n));
    }());
    EXPECT_EQ(left, "C\n");
    const Record record = server.finish();
    EXPECT_EQ(record.received, "!gAS3333\n");
    EXPECT_TRUE(record.client_closed);
}

// A reply larger than a reader's turn counts on its worker from its first line to its end (new
// tasks go elsewhere meanwhile); a small one never does.
TEST_F(NoLeakTest, ALargeReplyCountsOnItsWorkerWhileItArrives) {
    std::string block;
    while (block.size() <= BufferedReader::turn_budget) block += "192.0.2.0/24\n";
    const std::string line = "A" + std::to_string(block.size()) + "\n";
    const std::size_t half = block.size() / 2;
    ScriptServer server({await_query(), send(line + block.substr(0, half)), await_go(),
                         send(block.substr(half) + "C\n")});
    const LargeReplies& count = asio::use_service<LargeReplies>(worker());
    CancelState cancel;
    auto fetched = asio::co_spawn(
        worker(), fetch(server.address(), 3333, runtime().blocking(), cancel), asio::use_future);
    // The first half is in once the worker counts the reply; nothing else is sent until go().
    const auto limit = std::chrono::steady_clock::now() + hang_limit;
    while (count.receiving() == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(count.receiving(), 1);
    server.go();
    ASSERT_EQ(fetched.wait_for(hang_limit), std::future_status::ready);
    const Outcome outcome = fetched.get();
    ASSERT_TRUE(outcome) << show(outcome);
    EXPECT_EQ(outcome->size(), block.size() / 13);
    EXPECT_EQ(count.receiving(), 0);
    server.finish();

    ScriptServer small(
        {await_query(), send("A29\n192.0.2.0/24 198.51.100.0/24\n"), await_go(), send("C\n")});
    auto prefixes = run([&]() -> asio::awaitable<std::size_t> {
        CancelState cancel;
        auto client =
            co_await RegistryClient::connect(small.address(), runtime().blocking(), cancel);
        if (!client) co_return 0;
        EXPECT_EQ(count.receiving(), 0);
        auto got = co_await client->route_prefixes(3333, cancel);
        EXPECT_EQ(count.receiving(), 0);
        co_return got ? got->size() : 0;
    }());
    EXPECT_EQ(prefixes, 2u);
    small.go();
    small.finish();
}

TEST_F(NoLeakTest, QueryReturnsTheCheckedBlock) {
    const std::string block = "r\xC3\xA9sum\xC3\xA9 192.0.2.0/24";
    ScriptServer server(
        {await_query(), send("A" + std::to_string(block.size()) + "\n" + block + "C\n")});
    using TextAndAscii = std::expected<std::pair<std::string, bool>, QueryFailure>;
    auto reply = run([&]() -> asio::awaitable<TextAndAscii> {
        CancelState cancel;
        auto client =
            co_await RegistryClient::connect(server.address(), runtime().blocking(), cancel);
        if (!client) co_return std::unexpected(client.error());
        auto text = co_await client->query("!gAS64496\n", cancel);
        if (!text) co_return std::unexpected(text.error());
        co_return std::pair{std::string(text->view()), text->ascii};
    }());
    ASSERT_TRUE(reply) << describe(reply.error());
    EXPECT_EQ(reply->first, block);
    EXPECT_FALSE(reply->second);
    EXPECT_EQ(server.finish().received, "!gAS64496\n");
}

}  // namespace
}  // namespace quessel

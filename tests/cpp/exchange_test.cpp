// The exchange on the wire: exactly one query, nothing else sent, the closing line never read.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <climits>
#include <cstdint>
#include <string>

#include "quesselcore/registry_client.hpp"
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

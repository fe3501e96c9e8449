// The connect paths: literal addresses, the resolver, every address in turn, and the texts of
// each failure. Name tests use the hosts file of the test namespace (tools/netns-run).
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "quesselcore/transport.hpp"
#include "script_server.hpp"
#include "support.hpp"

namespace quessel {
namespace {

using namespace test;
using asio::ip::tcp;

// A pool that can start no thread: a connect that still works used no resolver.
BlockingPool& no_threads() {
    static BlockingPool* const pool = keep_forever(new BlockingPool(0));
    return *pool;
}

Outcome fetch_with(BlockingPool& pool, const std::string& address) {
    CancelState cancel;
    return run(fetch(address, 3333, pool, cancel));
}

void require_test_hosts(const std::vector<std::pair<std::string, std::string>>& entries) {
    if (!add_hosts_entries(entries))
        GTEST_SKIP() << "needs the test namespace's hosts file (tools/netns-run)";
}

class Connect : public NoLeakTest {};

TEST_F(Connect, RefusedWithTheSystemText) {
    RefusingPort refusing("127.0.0.1");
    ASSERT_TRUE(refusing.bound());
    EXPECT_EQ(show(fetch_now("127.0.0.1:" + std::to_string(refusing.port()))),
              "RegistryError: Connection refused (os error 111)");
}

TEST_F(Connect, LiteralIpv4NeedsNoResolver) {
    ScriptServer server({await_query(), send("A13\n192.0.2.0/24\n")}, "127.0.0.1");
    EXPECT_EQ(show(fetch_with(no_threads(), server.address())), "prefixes: 192.0.2.0/24");
    EXPECT_TRUE(server.finish().accepted);
}

TEST_F(Connect, LiteralIpv6NeedsNoResolver) {
    ScriptServer server({await_query(), send("A13\n192.0.2.0/24\n")}, "::1");
    ASSERT_EQ(server.address(), "[::1]:" + std::to_string(server.port()));
    EXPECT_EQ(show(fetch_with(no_threads(), server.address())), "prefixes: 192.0.2.0/24");
    EXPECT_TRUE(server.finish().accepted);
}

TEST_F(Connect, NameWithoutThreadForTheResolverIsUnexpected) {
    const Outcome outcome = fetch_with(no_threads(), "localhost:43");
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(std::holds_alternative<UnexpectedFailure>(outcome.error())) << show(outcome);
}

// "localhost" gives ::1 and 127.0.0.1; only the IPv4 one listens, so this also shows the
// resolver path trying the next address.
struct PortForm {
    const char* name;
    const char* prefix;
};

class ResolvedPort : public NoLeakTest, public ::testing::WithParamInterface<PortForm> {};

TEST_P(ResolvedPort, Accepted) {
    ScriptServer server({await_query(), send("A0\n")}, "127.0.0.1");
    const std::string address =
        "localhost:" + std::string(GetParam().prefix) + std::to_string(server.port());
    EXPECT_EQ(show(fetch_now(address)), "prefixes:");
    EXPECT_TRUE(server.finish().accepted);
}

INSTANTIATE_TEST_SUITE_P(Port, ResolvedPort,
                         ::testing::Values(PortForm{"plain", ""}, PortForm{"plus_sign", "+"},
                                           PortForm{"leading_zeros", "000"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadAddress {
    const char* name;
    std::string address;
    std::string text;
};

class InvalidAddress : public NoLeakTest, public ::testing::WithParamInterface<BadAddress> {};

TEST_P(InvalidAddress, Text) {
    EXPECT_EQ(show(fetch_now(GetParam().address)), "RegistryError: " + GetParam().text);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Address, InvalidAddress,
    ::testing::Values(
        BadAddress{"no_colon", "localhost", "invalid socket address"},
        BadAddress{"empty", "", "invalid socket address"},
        BadAddress{"empty_port", "localhost:", "invalid port value"},
        BadAddress{"port_too_large", "localhost:65536", "invalid port value"},
        BadAddress{"port_far_too_large", "localhost:99999999999999999999", "invalid port value"},
        BadAddress{"negative_port", "localhost:-1", "invalid port value"},
        BadAddress{"only_plus", "localhost:+", "invalid port value"},
        BadAddress{"two_plus_signs", "localhost:++43", "invalid port value"},
        BadAddress{"space_in_port", "localhost: 43", "invalid port value"},
        BadAddress{"hex_port", "localhost:0x2b", "invalid port value"},
        BadAddress{"unbracketed_ipv6_bad_port", "::1:x", "invalid port value"},
        BadAddress{"nul_in_host", "local\0host:43"s, "file name contained an unexpected NUL byte"},
        BadAddress{"nul_in_port_checked_first", "local\0host:4\0"s, "invalid port value"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Connect, UnresolvableName) {
    require_test_hosts({});
    EXPECT_EQ(show(fetch_now("quessel-nowhere.invalid:43")),
              "RegistryError: Name or service not known (os error -2)");
}

TEST_F(Connect, EmptyAddressListCannotResolve) {
    auto connected = run([]() -> asio::awaitable<std::expected<tcp::socket, IoError>> {
        CancelState cancel;
        co_return co_await connect_any({}, cancel);
    }());
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().text, "could not resolve to any address");
}

// The resolver's list without the entries of other families, in its order, duplicates kept.
TEST(EndpointsFrom, KeepsIpv4AndIpv6InOrder) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr.s6_addr[0] = 0x20;
    v6.sin6_addr.s6_addr[1] = 0x01;
    v6.sin6_addr.s6_addr[2] = 0x0d;
    v6.sin6_addr.s6_addr[3] = 0xb8;
    v6.sin6_addr.s6_addr[15] = 1;  // 2001:db8::1
    sockaddr_un local{};
    local.sun_family = AF_UNIX;

    addrinfo last{};
    last.ai_family = AF_INET;
    last.ai_addr = reinterpret_cast<sockaddr*>(&v4);
    last.ai_addrlen = sizeof v4;
    addrinfo other{};
    other.ai_family = AF_UNIX;
    other.ai_addr = reinterpret_cast<sockaddr*>(&local);
    other.ai_addrlen = sizeof local;
    other.ai_next = &last;
    addrinfo second{};
    second.ai_family = AF_INET6;
    second.ai_addr = reinterpret_cast<sockaddr*>(&v6);
    second.ai_addrlen = sizeof v6;
    second.ai_next = &other;
    addrinfo first = last;
    first.ai_next = &second;

    const auto endpoints = endpoints_from(&first, 43);
    ASSERT_EQ(endpoints.size(), 3u);
    EXPECT_EQ(endpoints[0], tcp::endpoint(asio::ip::make_address("192.0.2.1"), 43));
    EXPECT_EQ(endpoints[1], tcp::endpoint(asio::ip::make_address("2001:db8::1"), 43));
    EXPECT_EQ(endpoints[2], endpoints[0]);

    EXPECT_TRUE(endpoints_from(&other, 43).size() == 1);
    other.ai_next = nullptr;
    EXPECT_TRUE(endpoints_from(&other, 43).empty()) << "only other families: no address";
}

// The first address in the resolver's order refuses, the second accepts.
TEST_F(Connect, FirstAddressRefusesSecondAccepts) {
    const std::string name = "quessel-pair.test";
    require_test_hosts({{"127.0.0.2", name}, {"127.0.0.3", name}});
    const auto order = resolver_order(name);
    ASSERT_EQ(order.size(), 2u);

    ScriptServer server({await_query(), send("A13\n192.0.2.0/24\n")}, order[1]);
    RefusingPort refusing(order[0], server.port());
    ASSERT_TRUE(refusing.bound());
    EXPECT_EQ(show(fetch_now(name + ":" + std::to_string(server.port()))),
              "prefixes: 192.0.2.0/24");
    const Record record = server.finish();
    EXPECT_TRUE(record.accepted);
    EXPECT_EQ(record.received, "!gAS3333\n");
}

// Both addresses fail, each in its own way: the error is the one of the address tried last.
// (192.0.2.1 has no route in the test namespace, so that attempt fails at once, sending nothing.)
TEST_F(Connect, LastAttemptsErrorIsKept) {
    const std::string name = "quessel-failing-pair.test";
    require_test_hosts({{"192.0.2.1", name}, {"127.0.0.4", name}});
    const auto order = resolver_order(name);
    ASSERT_EQ(order.size(), 2u);
    RefusingPort refusing("127.0.0.4");
    ASSERT_TRUE(refusing.bound());
    const std::string last = order[1] == "127.0.0.4" ? "Connection refused (os error 111)"
                                                     : "Network is unreachable (os error 101)";
    EXPECT_EQ(show(fetch_now(name + ":" + std::to_string(refusing.port()))),
              "RegistryError: " + last);
}

}  // namespace
}  // namespace quessel

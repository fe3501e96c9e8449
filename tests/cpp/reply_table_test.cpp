// The registry's replies and how the client reads them, played by a scripted server over a
// real loopback connection: what it sends, in which pieces, and when it closes. The replies
// are those of the shared table (reply_cases.hpp), and a few large blocks made here.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "reply_cases.hpp"
#include "script_server.hpp"
#include "support.hpp"

namespace quessel {
namespace {

using namespace test;
using namespace std::chrono_literals;

// A reply line announcing `block`, and the block.
std::string answer(const std::string& block) {
    return "A" + std::to_string(block.size()) + "\n" + block;
}

// Many prefixes, each on its own line as the registry writes them.
std::pair<std::string, std::vector<std::string>> many_prefixes(int count) {
    std::string block;
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i) {
        list.push_back(std::to_string(10 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                       std::to_string(i % 256) + ".0/24");
        block += list.back() + (i % 7 == 0 ? " " : "\n");
    }
    return {block, list};
}

struct ReplyCase {
    std::string name;
    std::vector<Step> reply;  // played after the query has arrived
    Expected expected;
};

// The shared table's replies as scripts: a pause between two segments and before a reset.
ReplyCase scripted(const ExchangeCase& c) {
    ReplyCase played{c.name, {}, c.expected};
    for (const std::string& segment : c.segments) {
        if (segment.empty()) continue;
        if (!played.reply.empty() && c.pause.count() > 0) played.reply.push_back(pause(c.pause));
        played.reply.push_back(send(segment));
    }
    if (c.end == ExchangeCase::End::close) played.reply.push_back(close_connection());
    if (c.end == ExchangeCase::End::reset) {
        played.reply.push_back(pause(20ms));
        played.reply.push_back(reset_connection());
    }
    return played;
}

std::vector<ReplyCase> cases() {
    std::vector<ReplyCase> all;
    for (const ExchangeCase& c : exchange_cases()) all.push_back(scripted(c));

    // Blocks larger than the reader's buffer: taken partly from the reader, then straight from
    // the stream; in one segment, and in many small ones.
    const auto prefixes = [](std::vector<std::string> list) {
        return Expected{Expected::Kind::prefixes, std::move(list), {}};
    };
    auto [block, list] = many_prefixes(20000);
    all.push_back({"large_block_in_one_send", {send(answer(block) + "C\n")}, prefixes(list)});
    all.push_back(
        {"large_block_in_many_segments", send_in_pieces(answer(block), 997), prefixes(list)});
    all.push_back(
        {"large_block_with_pauses", send_in_pieces(answer(block), 50000, 10ms), prefixes(list)});
    return all;
}

class ReplyTable : public NoLeakTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTable, Outcome) {
    const ReplyCase& c = GetParam();
    std::vector<Step> script = {await_query()};
    script.insert(script.end(), c.reply.begin(), c.reply.end());
    ScriptServer server(script);

    const Outcome outcome = fetch_now(server.address());
    switch (c.expected.kind) {
    case Expected::Kind::prefixes:
        ASSERT_TRUE(outcome) << describe(outcome.error());
        EXPECT_EQ(*outcome, c.expected.prefixes);
        break;
    case Expected::Kind::registry_error:
        EXPECT_EQ(show(outcome), "RegistryError: " + c.expected.text);
        break;
    case Expected::Kind::unexpected:
        EXPECT_EQ(show(outcome), "UnexpectedFailure: " + c.expected.text);
        break;
    }

    const Record record = server.finish();
    EXPECT_EQ(record.received, "!gAS3333\n");
    if (c.reply.empty() || c.reply.back().kind != Step::Kind::reset) {
        EXPECT_TRUE(record.client_closed);
    }
}

INSTANTIATE_TEST_SUITE_P(Reply, ReplyTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quessel

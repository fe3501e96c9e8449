// The registry's replies and how the client reads them, played by a scripted server over a
// real loopback connection: what it sends, in which pieces, and when it closes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "script_server.hpp"
#include "support.hpp"

namespace quessel {
namespace {

using namespace test;
using namespace std::chrono_literals;

struct Expected {
    enum class Kind { prefixes, registry_error, unexpected } kind;
    std::vector<std::string> prefixes;
    std::string text;
};

Expected prefixes(std::vector<std::string> list) { return {Expected::Kind::prefixes, std::move(list), {}}; }
Expected fails(std::string text) { return {Expected::Kind::registry_error, {}, std::move(text)}; }
Expected aborts() { return {Expected::Kind::unexpected, {}, {}}; }

struct ReplyCase {
    std::string name;
    std::vector<Step> reply;  // played after the query has arrived
    Expected expected;
};

// A reply line announcing `block`, and the block.
std::string answer(const std::string& block) { return "A" + std::to_string(block.size()) + "\n" + block; }

const std::string two = "192.0.2.0/24 198.51.100.0/24\n";
const std::vector<std::string> two_prefixes = {"192.0.2.0/24", "198.51.100.0/24"};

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

std::vector<ReplyCase> cases() {
    std::vector<ReplyCase> all = {
        {"two_prefixes_then_closing_line", {send(answer(two) + "C\n")}, prefixes(two_prefixes)},
        {"line_block_and_closing_line_apart",
         {send("A29\n"), pause(20ms), send(two), pause(20ms), send("C\n")},
         prefixes(two_prefixes)},
        {"empty_block_reads_nothing_more", {send("A0\n")}, prefixes({})},
        {"status_digit_dropped", {send("12\nab")}, prefixes({"ab"})},
        {"any_status_letter", {send("Z5\na b c")}, prefixes({"a", "b", "c"})},
        {"spaces_and_cr_around_count", {send("A  29 \r\n" + two)}, prefixes(two_prefixes)},
        {"unicode_white_space_around_count", {send("A\xC2\xA0" "29\xE3\x80\x80\n" + two)}, prefixes(two_prefixes)},
        {"plus_sign", {send("A+29\n" + two)}, prefixes(two_prefixes)},
        {"minus_sign", {send("A-29\n" + two)}, fails("invalid digit found in string")},
        {"c_alone", {send("C\n")}, fails("cannot parse integer from empty string")},
        {"d_alone", {send("D\n")}, fails("cannot parse integer from empty string")},
        {"e_alone", {send("E\n")}, fails("cannot parse integer from empty string")},
        {"f_with_message", {send("F Unrecognized command\n")}, fails("invalid digit found in string")},
        {"only_line_feed", {send("\n")}, fails("cannot parse integer from empty string")},
        {"only_plus", {send("A+\n")}, fails("invalid digit found in string")},
        {"largest_value_then_letter", {send("A4294967295x\n")}, fails("invalid digit found in string")},
        {"largest_value_plus_one", {send("A4294967296\n")}, fails("number too large to fit in target type")},
        {"above_largest_block", {send("A2147483648\n")}, aborts()},
        {"largest_block_then_close", {send("A2147483647\n"), close_connection()}, fails("early eof")},
        {"closed_without_reply", {close_connection()}, aborts()},
        {"multibyte_first_character", {send("\xC3\xA9" "29\n" + two)}, aborts()},
        {"first_line_not_utf8", {send("A29\xFF\n" + two)}, fails("stream did not contain valid UTF-8")},
        {"count_without_line_feed_then_close", {send("A5"), close_connection()}, fails("early eof")},
        {"zero_without_line_feed_then_close", {send("A0"), close_connection()}, prefixes({})},
        {"block_cut_short", {send("A29\n192.0.2.0/24"), close_connection()}, fails("early eof")},
        {"reset_during_block", {send("A29\n192.0"), pause(20ms), reset_connection()},
         fails("Connection reset by peer (os error 104)")},
        {"ff_at_index_4", {send(answer("abcd\xFF"))}, fails("invalid utf-8 sequence of 1 bytes from index 4")},
        {"ends_inside_three_byte_sequence", {send(answer("ab c\xE2\x82"))},
         fails("incomplete utf-8 byte sequence from index 4")},
        {"surrogate", {send(answer("a\xED\xA0\x80"))}, fails("invalid utf-8 sequence of 1 bytes from index 1")},
        {"cut_four_byte_sequence", {send(answer("\xF0\x9F\x98xy"))},
         fails("invalid utf-8 sequence of 3 bytes from index 0")},
        {"separators",
         {send(answer("192.0.2.0/24\t198.51.100.0/24\r\n203.0.113.0/24   \xC2\xA0 192.0.2.0/24\n"))},
         prefixes({"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24", "192.0.2.0/24"})},
        {"unicode_separators",
         {send(answer("\xE1\x9A\x80" "a\xE2\x80\x80" "b\xE2\x80\xA8" "c\xE2\x81\x9F" "d\xE3\x80\x80\xC2\x85"))},
         prefixes({"a", "b", "c", "d"})},
        {"only_white_space", {send(answer(" \t\r\n"))}, prefixes({})},
        {"duplicates_and_order_kept", {send(answer("b a b a\n"))}, prefixes({"b", "a", "b", "a"})},
        {"pieces_kept_as_written", {send(answer("\xC3\xA9/24 AS-SET:x"))}, prefixes({"\xC3\xA9/24", "AS-SET:x"})},
    };

    // The same reply cut everywhere: every byte a segment of its own, with pauses.
    all.push_back({"byte_by_byte", send_in_pieces(answer(two) + "C\n", 1, 2ms), prefixes(two_prefixes)});

    // Blocks larger than the reader's buffer: taken partly from the reader, then straight from
    // the stream; in one segment, and in many small ones.
    auto [block, list] = many_prefixes(20000);
    all.push_back({"large_block_in_one_send", {send(answer(block) + "C\n")}, prefixes(list)});
    all.push_back({"large_block_in_many_segments", send_in_pieces(answer(block), 997), prefixes(list)});
    all.push_back({"large_block_with_pauses", send_in_pieces(answer(block), 50000, 10ms), prefixes(list)});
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
        ASSERT_FALSE(outcome) << show(outcome);
        EXPECT_TRUE(std::holds_alternative<UnexpectedFailure>(outcome.error())) << show(outcome);
        break;
    }

    const Record record = server.finish();
    EXPECT_EQ(record.received, "!gAS3333\n");
    if (c.reply.back().kind != Step::Kind::reset) {
        EXPECT_TRUE(record.client_closed);
    }
}

INSTANTIATE_TEST_SUITE_P(Reply, ReplyTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quessel

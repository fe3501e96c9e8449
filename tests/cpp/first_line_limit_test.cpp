// The limit on a reply's first line: long first lines of every kind, just within the limit and
// just past it, arriving whole and in pieces; what the reader held for the line; and a server
// that never ends its first line. The lines are those of the shared table (reply_cases.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <expected>
#include <string>
#include <tuple>
#include <vector>

#include "quesselcore/buffered_reader.hpp"
#include "quesselcore/transport.hpp"
#include "reply_cases.hpp"
#include "script_server.hpp"
#include "support.hpp"

namespace quessel {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr std::size_t limit = BufferedReader::first_line_limit;
const std::string past_limit = "first line of the reply exceeds 1024 bytes";
const std::string not_utf8 = "stream did not contain valid UTF-8";

// The long first lines of the shared table (reply_cases.hpp), each as one stream.
struct LineCase {
    std::string name;
    std::string stream;  // the first line and what follows it
    bool close_after;    // the server then half-closes; otherwise it waits for the client
    Expected expected;   // the whole query's outcome
};

std::string repeat(std::string_view unit, std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += unit;
    text.resize(bytes);
    return text;
}

std::vector<LineCase> line_cases() {
    std::vector<LineCase> all;
    for (const ExchangeCase& c : long_first_line_cases()) {
        std::string stream;
        for (const std::string& segment : c.segments) stream += segment;
        all.push_back({c.name, stream, c.end == ExchangeCase::End::close, c.expected});
    }
    return all;
}

struct Delivery {
    std::string name;
    std::size_t piece;  // bytes a send; 0: the whole stream in one
    std::chrono::milliseconds pause;
};

// Pieces of 256 bytes cut the stream right at the limit; pieces of 97 elsewhere.
const std::vector<Delivery> deliveries = {
    {"whole", 0, 0ms}, {"pieces_of_97", 97, 1ms}, {"pieces_of_256", 256, 2ms}};

std::vector<Step> reply_steps(const LineCase& c, const Delivery& d) {
    std::vector<Step> steps = d.piece == 0 ? std::vector<Step>{send(c.stream)}
                                           : send_in_pieces(c.stream, d.piece, d.pause);
    if (c.close_after) steps.push_back(close_connection());
    return steps;
}

using LineParam = std::tuple<LineCase, Delivery>;

std::string param_name(const ::testing::TestParamInfo<LineParam>& info) {
    return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
}

class FirstLineReader : public NoLeakTest, public ::testing::WithParamInterface<LineParam> {};
class FirstLineQuery : public NoLeakTest, public ::testing::WithParamInterface<LineParam> {};

// The line as the client reads it: what the reader returns, and what the line's text held.
TEST_P(FirstLineReader, NeverHoldsMoreThanTheLimit) {
    const auto& [c, d] = GetParam();
    ScriptServer server(reply_steps(c, d));
    std::string line;
    std::expected<std::size_t, IoError> read = 0;
    run([&]() -> asio::awaitable<void> {
        CancelState cancel;
        auto socket = co_await connect(server.address(), runtime().blocking(), cancel);
        if (!socket) {
            ADD_FAILURE() << "cannot connect to the script server";
            co_return;
        }
        BufferedReader reader(*socket, cancel);
        read = co_await reader.read_line(line, limit);
    }());

    const bool reader_fails = c.expected.kind == Expected::Kind::registry_error &&
                              (c.expected.text == past_limit || c.expected.text == not_utf8);
    if (reader_fails) {
        ASSERT_FALSE(read) << "read " << *read << " bytes";
        EXPECT_EQ(read.error().text, c.expected.text);
        EXPECT_EQ(line, "");  // set back
    } else {
        const std::size_t end = c.stream.find('\n');
        const std::string whole = c.stream.substr(0, end == std::string::npos ? end : end + 1);
        ASSERT_TRUE(read) << read.error().text;
        EXPECT_EQ(*read, whole.size());
        EXPECT_EQ(line, whole);
    }
    // The text never shrinks its storage: what it has now is the most it ever had. That is
    // the limit exactly where the standard library gives what reserve() asks (libstdc++);
    // another may round a reservation up, never more.
    std::string reserved;
    reserved.reserve(limit);
    EXPECT_LE(line.capacity(), std::max(limit, reserved.capacity()));
    EXPECT_LE(line.size(), limit);
    server.finish();
}

// The whole query: the outcome, the one query sent, and the connection closed by the client.
TEST_P(FirstLineQuery, Outcome) {
    const auto& [c, d] = GetParam();
    std::vector<Step> script = {await_query()};
    for (Step& step : reply_steps(c, d)) script.push_back(std::move(step));
    ScriptServer server(script);

    const Outcome outcome = fetch_now(server.address());
    if (c.expected.kind == Expected::Kind::prefixes) {
        ASSERT_TRUE(outcome) << show(outcome);
        EXPECT_EQ(*outcome, c.expected.prefixes);
    } else {
        EXPECT_EQ(show(outcome), "RegistryError: " + c.expected.text);
    }
    const Record record = server.finish();
    EXPECT_EQ(record.received, "!gAS3333\n");
    EXPECT_TRUE(record.client_closed);
}

INSTANTIATE_TEST_SUITE_P(Line, FirstLineReader,
                         ::testing::Combine(::testing::ValuesIn(line_cases()),
                                            ::testing::ValuesIn(deliveries)),
                         param_name);
INSTANTIATE_TEST_SUITE_P(Line, FirstLineQuery,
                         ::testing::Combine(::testing::ValuesIn(line_cases()),
                                            ::testing::ValuesIn(deliveries)),
                         param_name);

// A server that never ends its first line (the shared table's): the query fails once the limit
// is passed, and its connection is closed while the server is still sending.
class EndlessFirstLine : public NoLeakTest, public ::testing::WithParamInterface<EndlessCase> {};

// Far more than the client may ever take in; only there so that a client that does not stop
// cannot keep the server going.
constexpr std::size_t endless_cap = std::size_t{64} << 20;

TEST_P(EndlessFirstLine, FailsWhileTheServerStillSends) {
    const EndlessCase& c = GetParam();
    ScriptServer server({await_query(), send(c.start),
                         send_endlessly(repeat(c.unit, 16384), endless_cap), close_connection()});

    EXPECT_EQ(show(fetch_now(server.address())), "RegistryError: " + c.expected.text);
    const Record record = server.finish();
    EXPECT_LT(record.sent, endless_cap);
    EXPECT_TRUE(record.send_error == EPIPE || record.send_error == ECONNRESET)
        << "send error " << record.send_error << " after " << record.sent << " bytes";
    EXPECT_TRUE(record.client_closed);
}

INSTANTIATE_TEST_SUITE_P(Kind, EndlessFirstLine, ::testing::ValuesIn(endless_first_line_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quessel

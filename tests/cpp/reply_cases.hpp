// The shared table of registry replies (tests/data/reply_cases.json), as the C++ tests read it.
// The Python tests and the fuzzer's corpus generator read the same file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quessel::test {

// What a reply must end with.
struct Expected {
    enum class Kind { prefixes, registry_error, unexpected } kind;
    std::vector<std::string> prefixes;
    std::string text;  // the error's text, or the unexpected failure's
};

// A first line and the byte count read from it, or the failure.
struct FirstLineCase {
    std::string name;
    std::string line;
    std::uint32_t count = 0;  // for Expected::Kind::prefixes
    Expected expected;
};

// A data block checked as UTF-8 and split into pieces, or the failure.
struct BlockCase {
    std::string name;
    std::string block;
    Expected expected;  // prefixes or registry_error
};

// A whole reply as a server sends it: segments, a pause between two of them, then how the
// server ends.
struct ExchangeCase {
    enum class End { wait_for_client, close, reset };
    std::string name;
    std::vector<std::string> segments;
    std::chrono::milliseconds pause{10};
    End end = End::wait_for_client;
    Expected expected;
};

// A server that sends `start`, then `unit` again and again, with no LF.
struct EndlessCase {
    std::string name;
    std::string start;
    std::string unit;
    Expected expected;
};

const std::vector<FirstLineCase>& first_line_cases();
const std::vector<BlockCase>& block_cases();
// Every case of the table as a whole reply: each reply; each block behind its first line and
// followed by the closing line; each first line whose outcome it decides alone (a failure,
// sent alone; a count below 1000, with that many bytes of block and the closing line). A line
// without LF that announces a count is not among them: its block would be read as the line.
std::vector<ExchangeCase> exchange_cases();
// Replies whose first line is near the reader's limit or past it; not among exchange_cases(),
// so that the tests of the limit can play them in pieces of their own.
std::vector<ExchangeCase> long_first_line_cases();
std::vector<EndlessCase> endless_first_line_cases();

}  // namespace quessel::test

// The ways the stress program's fixture server misbehaves, read from the file the Python fault
// registry reads too (tests/data/fault_scenarios.json; its "about" says what each field means).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quessel::stress {

struct Scenario {
    enum class Ends { prefixes, error, abort, never };
    std::string name;
    std::size_t prefixes = 0;  // of the block, if there is one
    bool has_reply = false;    // `reply` is sent instead of a block
    std::string reply;
    bool hang = false;
    // A first line that never ends: `start`, then `unit` again and again until the client goes
    // away, or until `at_most_bytes` or `at_most_seconds`.
    bool endless = false;
    std::string endless_start;
    std::string endless_unit;
    std::size_t at_most_bytes = 0;
    std::chrono::seconds at_most_seconds{0};
    double send_block_fraction = -1;  // below 0: not cut
    double send_reply_fraction = -1;
    bool has_bad_byte = false;
    std::int64_t bad_byte_at = 0;
    double late_no_break_space = -1;  // below 0: every separator takes turns
    std::size_t pieces = 1;
    std::chrono::milliseconds pause{0};
    Ends ends = Ends::prefixes;
    std::string text;  // of the error or the abort, '{bad_byte_at}' still in it
};

const std::vector<Scenario>& scenarios();
// The scenario of a connection is chosen by its AS: the remainder by the number of scenarios.
std::size_t scenario_index(std::int64_t asn);
std::int32_t asn_for(std::size_t scenario, std::size_t n);

// What the server sends for one AS, and what the client must end with; made once per AS.
struct Reply {
    std::string bytes;  // before the server closes
    std::size_t block_size = 0;
    std::vector<std::string> prefixes;  // of the whole block
    std::string text;                   // Ends::error and Ends::abort, as the client reports it
};
std::shared_ptr<const Reply> reply_for(std::int32_t asn);

}  // namespace quessel::stress

// The synthetic routing data shared by the fixture server and the C client, so that the
// client can check every reply it gets. bench/workloads.py computes the same prefixes.
//
// ASes 1..max_as have per_as prefixes each, the big AS has big_count, every other AS none.
// Prefix j of AS a is the /24 number (a - 1) * per_as + j; prefix j of the big AS is the /24
// number big_base + j; /24 number v is written (1 + v / 65536).(v / 256 % 256).(v % 256).0/24,
// so numbers stay distinct up to 222 * 65536.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

inline constexpr std::uint64_t big_base = 6'000'000;
inline constexpr std::uint64_t max_slash24 = 222ull * 65536;

// Appends the prefix for /24 number v and returns the number of characters written.
inline std::size_t append_prefix(std::string& out, std::uint64_t v) {
    char text[24];
    const int n =
        std::snprintf(text, sizeof text, "%u.%u.%u.0/24", static_cast<unsigned>(1 + v / 65536),
                      static_cast<unsigned>(v / 256 % 256), static_cast<unsigned>(v % 256));
    out.append(text, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
}

struct DataSet {
    std::uint64_t per_as = 2;
    std::uint64_t max_as = 999'999;
    std::uint64_t big_as = 1'000'000;
    std::uint64_t big_count = 1'000'000;

    // Number of prefixes and the /24 number of the first one; count 0 means no such AS.
    struct Range {
        std::uint64_t first = 0;
        std::uint64_t count = 0;
    };

    Range routes_of(std::int64_t asn) const {
        if (asn > 0 && static_cast<std::uint64_t>(asn) == big_as) return {big_base, big_count};
        if (asn >= 1 && static_cast<std::uint64_t>(asn) <= max_as)
            return {(static_cast<std::uint64_t>(asn) - 1) * per_as, per_as};
        return {};
    }

    bool fits() const { return max_as * per_as <= big_base && big_base + big_count <= max_slash24; }
};

// The data block of a reply: prefixes separated by one space, ended by LF.
inline std::string block_of(DataSet::Range r) {
    std::string out;
    out.reserve(r.count * 16 + 1);
    for (std::uint64_t j = 0; j < r.count; ++j) {
        if (j) out.push_back(' ');
        append_prefix(out, r.first + j);
    }
    out.push_back('\n');
    return out;
}

}  // namespace bench

#include "fault_scenarios.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <format>
#include <fstream>
#include <map>
#include <mutex>

namespace quessel::stress {
namespace {

using nlohmann::json;

struct Table {
    std::vector<Scenario> scenarios;
    std::vector<std::string> separators;
};

const Table& table() {
    static const Table loaded = [] {
        std::ifstream file(QUESSEL_TEST_DATA "/fault_scenarios.json");
        if (!file) {
            std::fprintf(stderr, "stress_core: cannot read %s\n",
                         QUESSEL_TEST_DATA "/fault_scenarios.json");
            std::_Exit(1);
        }
        const json data = json::parse(file);
        Table made;
        made.separators = data.at("separators").get<std::vector<std::string>>();
        for (const json& s : data.at("scenarios")) {
            Scenario one;
            one.name = s.at("name");
            one.prefixes = s.value("prefixes", std::size_t{0});
            one.has_reply = s.contains("reply");
            one.reply = s.value("reply", std::string());
            one.hang = s.value("hang", false);
            if (s.contains("endless_line")) {
                const json& line = s.at("endless_line");
                one.endless = true;
                one.endless_start = line.at("start");
                one.endless_unit = line.at("unit");
                one.at_most_bytes = line.at("at_most_bytes");
                one.at_most_seconds = std::chrono::seconds(line.at("at_most_seconds"));
            }
            one.send_block_fraction = s.value("send_block_fraction", -1.0);
            one.send_reply_fraction = s.value("send_reply_fraction", -1.0);
            one.has_bad_byte = s.contains("bad_byte_at");
            one.bad_byte_at = s.value("bad_byte_at", std::int64_t{0});
            one.late_no_break_space = s.value("late_no_break_space", -1.0);
            one.pieces = s.value("pieces", std::size_t{1});
            one.pause = std::chrono::milliseconds(s.value("pause_ms", 0));
            if (one.hang) {
                one.ends = Scenario::Ends::never;
            } else if (s.contains("error")) {
                one.ends = Scenario::Ends::error;
                one.text = s.at("error");
            } else if (s.contains("abort")) {
                one.ends = Scenario::Ends::abort;
                one.text = s.at("abort");
            }
            made.scenarios.push_back(std::move(one));
        }
        return made;
    }();
    return loaded;
}

std::string prefix(std::int64_t asn, std::size_t k) {
    return std::format("{}.{}.{}.0/24", asn % 200 + 1 + static_cast<std::int64_t>(k >> 16),
                       k >> 8 & 255, k & 255);
}

std::shared_ptr<const Reply> make_reply(std::int32_t asn) {
    const Scenario& s = scenarios()[scenario_index(asn)];
    auto reply = std::make_shared<Reply>();
    std::size_t bad = 0;  // where the block's byte that is not UTF-8 is
    if (s.has_reply) {
        reply->bytes = s.reply;
    } else if (!s.hang && !s.endless) {
        std::vector<std::string> separators = table().separators;
        std::size_t late = s.prefixes;  // none
        if (s.late_no_break_space >= 0) {
            std::erase_if(separators, [](const std::string& separator) {
                return std::ranges::any_of(separator, [](unsigned char c) { return c >= 0x80; });
            });
            late =
                static_cast<std::size_t>(static_cast<double>(s.prefixes) * s.late_no_break_space);
        }
        std::string block;
        for (std::size_t k = 0; k < s.prefixes; ++k) {
            reply->prefixes.push_back(prefix(asn, k));
            block += reply->prefixes.back();
            block += k == late
                         ? std::string("\xC2\xA0")
                         : separators[(static_cast<std::size_t>(asn) + k) % separators.size()];
        }
        if (s.has_bad_byte) {
            bad = static_cast<std::size_t>(
                s.bad_byte_at >= 0 ? s.bad_byte_at
                                   : static_cast<std::int64_t>(block.size()) + s.bad_byte_at);
            block[bad] = '\xFF';
        }
        reply->block_size = block.size();
        const std::string line = std::format("A{}\n", block.size());
        if (s.send_block_fraction >= 0) {
            reply->bytes =
                line + block.substr(0, static_cast<std::size_t>(static_cast<double>(block.size()) *
                                                                s.send_block_fraction));
        } else {
            reply->bytes = line + block + "C\n";
            if (s.send_reply_fraction >= 0)
                reply->bytes.resize(static_cast<std::size_t>(
                    static_cast<double>(reply->bytes.size()) * s.send_reply_fraction));
        }
    }
    reply->text = s.text;
    if (const auto at = reply->text.find("{bad_byte_at}"); at != std::string::npos)
        reply->text.replace(at, std::string_view("{bad_byte_at}").size(), std::to_string(bad));
    return reply;
}

}  // namespace

const std::vector<Scenario>& scenarios() { return table().scenarios; }

std::size_t scenario_index(std::int64_t asn) {
    return static_cast<std::size_t>(asn) % scenarios().size();
}

std::int32_t asn_for(std::size_t scenario, std::size_t n) {
    return static_cast<std::int32_t>(n * scenarios().size() + scenario);
}

std::shared_ptr<const Reply> reply_for(std::int32_t asn) {
    static std::mutex mutex;
    static std::map<std::int32_t, std::shared_ptr<const Reply>> made;
    {
        std::lock_guard lock(mutex);
        if (auto found = made.find(asn); found != made.end()) return found->second;
    }
    // Made outside the lock: a huge block takes a while, and others need theirs meanwhile.
    auto reply = make_reply(asn);
    std::lock_guard lock(mutex);
    return made.try_emplace(asn, std::move(reply)).first->second;
}

}  // namespace quessel::stress

#include "reply_cases.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace quessel::test {
namespace {

using nlohmann::json;

// Bytes in the table: a string sent as UTF-8, or a list of strings, {"hex": ...} and
// {"repeat": bytes, "length": n} parts (those bytes again and again, cut at n).
// Recursive as the table's parts nest (a repeat of parts); the table bounds the depth.
std::string bytes_of(const json& value) {  // NOLINT(misc-no-recursion)
    if (value.is_string()) return value.get<std::string>();
    std::string bytes;
    for (const json& part : value) {
        if (part.is_string()) {
            bytes += part.get<std::string>();
        } else if (part.contains("repeat")) {
            const std::string unit = bytes_of(part.at("repeat"));
            const std::size_t length = part.at("length");
            std::string repeated;
            while (repeated.size() < length) repeated += unit;
            bytes += repeated.substr(0, length);
        } else {
            const std::string hex = part.at("hex").get<std::string>();
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
    }
    return bytes;
}

// `prefixes` (from the case's own list, or given), `error` or `abort`.
Expected expected_of(const json& c) {
    if (c.contains("error")) return {Expected::Kind::registry_error, {}, c.at("error")};
    if (c.contains("abort")) return {Expected::Kind::unexpected, {}, c.at("abort")};
    return {Expected::Kind::prefixes, c.value("pieces", std::vector<std::string>{}), {}};
}

const json& table() {
    static const json loaded = [] {
        std::ifstream file(QUESSEL_TEST_DATA "/reply_cases.json");
        if (!file) throw std::runtime_error("cannot read " QUESSEL_TEST_DATA "/reply_cases.json");
        return json::parse(file);
    }();
    return loaded;
}

}  // namespace

const std::vector<FirstLineCase>& first_line_cases() {
    static const std::vector<FirstLineCase> cases = [] {
        std::vector<FirstLineCase> all;
        for (const json& c : table().at("first_lines")) {
            FirstLineCase one{c.at("name"), bytes_of(c.at("line")), 0, expected_of(c)};
            if (c.contains("count")) one.count = c.at("count").get<std::uint32_t>();
            all.push_back(std::move(one));
        }
        return all;
    }();
    return cases;
}

const std::vector<BlockCase>& block_cases() {
    static const std::vector<BlockCase> cases = [] {
        std::vector<BlockCase> all;
        for (const json& c : table().at("blocks"))
            all.push_back({c.at("name"), bytes_of(c.at("block")), expected_of(c)});
        return all;
    }();
    return cases;
}

namespace {

ExchangeCase exchange_of(const json& c) {
    ExchangeCase one{c.at("name"),
                     {},
                     std::chrono::milliseconds(c.value("pause_ms", 10)),
                     ExchangeCase::End::wait_for_client,
                     expected_of(c)};
    for (const json& segment : c.at("segments")) one.segments.push_back(bytes_of(segment));
    if (const std::size_t size = c.value("piece_size", 0); size != 0) {
        std::string stream;
        for (const std::string& segment : one.segments) stream += segment;
        one.segments.clear();
        for (std::size_t at = 0; at < stream.size(); at += size)
            one.segments.push_back(stream.substr(at, size));
    }
    const std::string end = c.value("end", "wait");
    if (end == "close") one.end = ExchangeCase::End::close;
    if (end == "reset") one.end = ExchangeCase::End::reset;
    return one;
}

}  // namespace

std::vector<ExchangeCase> long_first_line_cases() {
    std::vector<ExchangeCase> all;
    for (const json& c : table().at("long_first_lines")) all.push_back(exchange_of(c));
    return all;
}

std::vector<EndlessCase> endless_first_line_cases() {
    std::vector<EndlessCase> all;
    for (const json& c : table().at("endless_first_lines"))
        all.push_back(
            {c.at("name"), bytes_of(c.at("start")), bytes_of(c.at("unit")), expected_of(c)});
    return all;
}

std::vector<ExchangeCase> exchange_cases() {
    std::vector<ExchangeCase> all;
    for (const json& c : table().at("replies")) all.push_back(exchange_of(c));
    for (const BlockCase& c : block_cases()) {
        all.push_back({"block_" + c.name,
                       {"A" + std::to_string(c.block.size()) + "\n" + c.block + "C\n"},
                       std::chrono::milliseconds(0),
                       ExchangeCase::End::wait_for_client,
                       c.expected});
    }
    for (const FirstLineCase& c : first_line_cases()) {
        const bool whole_line = c.line.ends_with('\n');
        ExchangeCase one{"line_" + c.name,
                         {c.line},
                         std::chrono::milliseconds(0),
                         whole_line ? ExchangeCase::End::wait_for_client : ExchangeCase::End::close,
                         c.expected};
        if (c.expected.kind == Expected::Kind::prefixes) {
            if (!whole_line || c.count >= 1000) continue;
            const std::string block(c.count, 'x');
            one.segments[0] += block + "C\n";
            one.expected.prefixes =
                block.empty() ? std::vector<std::string>{} : std::vector<std::string>{block};
        }
        all.push_back(std::move(one));
    }
    return all;
}

}  // namespace quessel::test

#include "quesselcore/registry_client.hpp"

#include <charconv>
#include <utility>

#include "quesselcore/buffered_reader.hpp"
#include "quesselcore/transport.hpp"

namespace quessel {

asio::awaitable<std::expected<RegistryClient, QueryFailure>> RegistryClient::connect(
    std::string_view address, BlockingPool& pool, CancelState& cancel) {
    auto socket = co_await quessel::connect(address, pool, cancel);
    if (!socket) {
        co_return std::unexpected(std::visit(
            [](auto&& failure) -> QueryFailure {
                if constexpr (std::is_same_v<std::decay_t<decltype(failure)>, IoError>)
                    return to_failure(std::move(failure));
                else
                    return std::move(failure);
            },
            std::move(socket.error())));
    }
    co_return RegistryClient(std::move(*socket));
}

std::string RegistryClient::query_text(std::int32_t asn) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, asn).ptr;
    std::string text = "!gAS";
    text.append(digits, end);
    text.push_back('\n');
    return text;
}

asio::awaitable<std::expected<RoutePrefixes, QueryFailure>> RegistryClient::route_prefixes(
    std::int32_t asn, CancelState& cancel) {
    const std::string text = query_text(asn);
    auto reply = co_await query(text, cancel);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto pieces = reply->ascii ? split_ascii_white_space(reply->view())
                               : split_white_space(reply->view());
    co_return RoutePrefixes{std::move(*reply), std::move(pieces)};
}

// Write, then first line, then block: each wait at most once, and a failure at one step ends
// the call with its reader and buffers.
asio::awaitable<std::expected<ReplyText, QueryFailure>> RegistryClient::query(
    std::string_view query, CancelState& cancel) {
    auto written = co_await write_all(socket_, query, cancel);
    if (!written) co_return std::unexpected(to_failure(std::move(written.error())));

    BufferedReader reader(socket_, cancel);
    std::string first_line;
    auto line = co_await reader.read_line(first_line);
    if (!line) co_return std::unexpected(to_failure(std::move(line.error())));

    auto count = parse_byte_count(first_line);
    if (!count) {
        if (count.error().kind == ByteCountError::Kind::unexpected)
            co_return std::unexpected(UnexpectedFailure{std::move(count.error().text)});
        co_return std::unexpected(RegistryError{std::move(count.error().text)});
    }

    auto block = Block::allocate(*count);
    if (!block) co_return std::unexpected(UnexpectedFailure{std::move(block.error())});
    auto read = co_await reader.read_exact({block->data(), block->size()});
    if (!read) co_return std::unexpected(to_failure(std::move(read.error())));

    auto checked = check_utf8(block->view());
    if (!checked) co_return std::unexpected(RegistryError{std::move(checked.error())});
    co_return ReplyText{std::move(*block), checked->ascii};
}

}  // namespace quessel

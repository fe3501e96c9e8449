// Client of a routing registry's whois service (IRRd query protocol, one query a connection).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quesselcore/block_watcher.hpp"
#include "quesselcore/blocking_pool.hpp"
#include "quesselcore/cancel_state.hpp"
#include "quesselcore/errors.hpp"
#include "quesselcore/reply.hpp"

namespace quessel {

// One open TCP connection to the registry. Destroying it closes the connection.
class RegistryClient {
public:
    RegistryClient(RegistryClient&&) noexcept = default;
    RegistryClient& operator=(RegistryClient&&) noexcept = default;
    RegistryClient(const RegistryClient&) = delete;
    RegistryClient& operator=(const RegistryClient&) = delete;

    // Connects to "host:port".
    static asio::awaitable<std::expected<RegistryClient, QueryFailure>> connect(
        std::string_view address, BlockingPool& pool, CancelState& cancel);

    // Sends "!gAS{asn}\n" and returns the prefixes of the reply. A block of at least
    // `watched_from` bytes is shown to `watcher`, if there is one, as it arrives.
    asio::awaitable<std::expected<RoutePrefixes, QueryFailure>> route_prefixes(
        std::int32_t asn, CancelState& cancel, BlockWatcher* watcher = nullptr);

    // Sends `query` and returns the reply's data block, checked as UTF-8.
    asio::awaitable<std::expected<ReplyText, QueryFailure>> query(std::string_view query,
                                                                  CancelState& cancel,
                                                                  BlockWatcher* watcher = nullptr);

    // The query text for `asn`.
    static std::string query_text(std::int32_t asn);

    asio::ip::tcp::socket& socket() noexcept { return socket_; }

private:
    explicit RegistryClient(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    asio::ip::tcp::socket socket_;
};

}  // namespace quessel

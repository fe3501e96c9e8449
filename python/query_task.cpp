#include "query_task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <cstdio>
#include <exception>
#include <string>

#include "quesselcore/registry_client.hpp"

namespace quessel::py {
namespace {

// Unexpected failures are reported on the process's standard error when they happen, whether
// or not anyone ever looks at the future.
Failure unexpected_failure(std::int32_t asn, std::string_view text) {
    std::fprintf(stderr, "quessel: background task for AS%d aborted: %.*s\n",
                 static_cast<int>(asn), static_cast<int>(text.size()), text.data());
    return make_failure(FailureKind::abort, text);
}

Outcome outcome_of(std::int32_t asn, FailureKind step, QueryFailure failure) {
    return std::visit(
        [&](auto& value) -> Outcome {
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, RegistryError>) {
                return make_failure(step, value.message);
            } else if constexpr (std::is_same_v<Value, UnexpectedFailure>) {
                return unexpected_failure(asn, value.message);
            } else {
                return NoOutcome{};
            }
        },
        failure);
}

asio::awaitable<Outcome> run_query(std::int32_t asn, BlockingPool& pool,
                                   std::shared_ptr<CancelSignal> signal) {
    CancelState& cancel = signal->state;

    auto connected = co_await RegistryClient::connect(registry_endpoint, pool, cancel);
    if (!connected) co_return outcome_of(asn, FailureKind::connect, std::move(connected.error()));

    std::expected<RoutePrefixes, QueryFailure> fetched;
    {
        RegistryClient client = std::move(*connected);
        fetched = co_await client.route_prefixes(asn, cancel);
    }  // the client closes its connection here, before anything is handed over

    if (!fetched) co_return outcome_of(asn, FailureKind::fetch, std::move(fetched.error()));
    co_return std::move(*fetched);
}

}  // namespace

void send_cancel(std::shared_ptr<CancelSignal> signal) {
    asio::io_context* worker = signal->worker;
    if (worker == nullptr) return;  // the task never started: nothing to cancel
    asio::post(*worker, [signal = std::move(signal)] { signal->state.request(); });
}

void QueryTask::start(Runtime& runtime, std::shared_ptr<CancelSignal> signal,
                      Delivery delivery) && {
    asio::io_context& worker = runtime.next_worker();
    signal->worker = &worker;
    const std::int32_t asn = asn_;
    BlockingPool& pool = runtime.blocking();
    asio::co_spawn(worker, run_query(asn, pool, std::move(signal)),
                   [asn, &pool, delivery = std::move(delivery)](std::exception_ptr escaped,
                                                                Outcome outcome) mutable {
                       if (escaped) {
                           // Nothing below throws by design; whatever still does ends the task
                           // the way an unexpected failure does.
                           std::string text;
                           try {
                               std::rethrow_exception(escaped);
                           } catch (const std::exception& error) {
                               text = error.what();
                           } catch (...) {
                           }
                           outcome = unexpected_failure(asn, text);
                       }
                       hand_over(pool, std::move(delivery), std::move(outcome));
                   });
}

}  // namespace quessel::py

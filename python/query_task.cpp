#include "query_task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "handover.hpp"
#include "quesselcore/registry_client.hpp"
#include "test_hooks.hpp"

namespace quessel::py {
namespace {

// Unexpected failures are reported on the process's standard error when they happen, whether
// or not anyone ever looks at the future.
Failure unexpected_failure(std::int32_t asn, std::string_view text) {
    std::fprintf(stderr, "quessel: background task for AS%d aborted: %.*s\n", static_cast<int>(asn),
                 static_cast<int>(text.size()), text.data());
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
                return Cancelled{};
            }
        },
        failure);
}

// The text of an exception that escaped, if it has one.
std::string what(const std::exception_ptr& escaped) {
    try {
        std::rethrow_exception(escaped);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return {};  // nothing to say what it was
    }
}

// Worker thread, not attached: the query's references are never touched here. Sets the
// outcome and hands the query over, once. A list's pieces go to its maker, which already holds
// the strings of those told early.
void finish(ProcessState& state, const std::shared_ptr<Query>& query, Outcome outcome) {
    if (auto* prefixes = std::get_if<RoutePrefixes>(&outcome))
        query->maker.finish(std::move(*prefixes));
    query->outcome = std::move(outcome);
    hand_over(state, query);
}

// Shows a large reply to the query's list maker while it arrives.
class EarlyWatcher final : public BlockWatcher {
public:
    EarlyWatcher(ProcessState& state, const std::shared_ptr<Query>& query) noexcept
        : state_(state), query_(query) {}

    void pieces_arrived(char* block, PieceList pieces) noexcept override {
        query_->maker.add(block, std::move(pieces));
        pieces_told(state_, query_);
    }
    void adopt_block(Block block) noexcept override { query_->maker.adopt_block(std::move(block)); }

private:
    ProcessState& state_;
    const std::shared_ptr<Query>& query_;  // the task's own, which outlives the watcher
};

asio::awaitable<Outcome> run_query(ProcessState& state, BlockingPool& pool,
                                   std::shared_ptr<Query> query) {
    const std::int32_t asn = query->asn;
    CancelState& cancel = query->cancel;
    EarlyWatcher watcher(state, query);

    auto connected = co_await RegistryClient::connect(registry_endpoint, pool, cancel);
    if (!connected) co_return outcome_of(asn, FailureKind::connect, std::move(connected.error()));

    std::expected<RoutePrefixes, QueryFailure> fetched;
    {
        RegistryClient client = std::move(*connected);
        fetched = co_await client.route_prefixes(asn, cancel, &watcher);
    }  // the client closes its connection here, before anything is handed over

    if (!fetched) co_return outcome_of(asn, FailureKind::fetch, std::move(fetched.error()));
    co_return std::move(*fetched);
}

}  // namespace

void start_task(ProcessState& state, Runtime& runtime, std::shared_ptr<Query> query) {
    asio::io_context& worker = runtime.next_worker();
    query->worker = &worker;
    query->runtime = &runtime;
    BlockingPool& pool = runtime.blocking();
    if (test_hook_fails(TestFault::post)) throw std::bad_alloc();
    // The task is made on its worker, not here: its frames are then allocated and freed on
    // one thread, and the caller's thread (the event loop's, as a rule) makes one small
    // allocation per call instead of several that the workers would free under the lock of
    // its allocator arena, holding the loop up in a burst of calls.
    asio::post(worker, [&state, &worker, &pool, query = std::move(query)]() mutable {
        try {
            asio::co_spawn(worker, run_query(state, pool, query),
                           [&state, query](const std::exception_ptr& escaped, Outcome outcome) {
                               if (escaped) {
                                   // Nothing below throws by design; whatever still does ends
                                   // the task the way an unexpected failure does.
                                   outcome = unexpected_failure(query->asn, what(escaped));
                               }
                               finish(state, query, std::move(outcome));
                           });
        } catch (...) {
            // The task could not even be made (memory): an unexpected failure too.
            finish(state, query, unexpected_failure(query->asn, what(std::current_exception())));
        }
    });
}

}  // namespace quessel::py

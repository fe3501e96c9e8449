#include "query_task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "early_strings.hpp"
#include "failures.hpp"
#include "handover.hpp"
#include "process_state.hpp"
#include "quesselcore/registry_client.hpp"
#include "test_hooks.hpp"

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
                return Cancelled{};
            }
        },
        failure);
}

// The text of an exception that escaped, if it has one.
std::string what(std::exception_ptr escaped) {
    try {
        std::rethrow_exception(escaped);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
    }
    return {};
}

// Worker thread, not attached: the call's references are moved on, never touched. Hands the
// outcome over with them, once: a task that failed to start after all has nothing left to
// hand over.
void finish(BlockingPool& pool, TaskLink& link, Outcome outcome) {
    if (link.delivery.future() == nullptr) return;
    hand_over(pool, std::move(link.delivery), std::move(outcome));
}

// Shows a large reply to the strings made early, which the call's delivery carries to the
// hand-over; made only when a reply is large enough to be watched.
class EarlyWatcher final : public BlockWatcher {
public:
    EarlyWatcher(BlockingPool& pool, Delivery& delivery) noexcept
        : pool_(pool), delivery_(delivery) {}

    void pieces_arrived(char* block, PieceList pieces) noexcept override {
        if (gave_up_) return;
        EarlyStrings* early = delivery_.start_early_strings(pool_, process_state().gate());
        // Pieces told to nobody are split again at the hand-over, so the strings are either
        // all made early or all made there.
        if (early == nullptr) {
            gave_up_ = true;
            return;
        }
        early->add_pieces(block, std::move(pieces));
    }
    void adopt_block(Block block) noexcept override {
        // Without early strings nobody else reads the block: it can go here.
        if (EarlyStrings* early = delivery_.early_strings()) early->adopt_block(std::move(block));
    }

private:
    BlockingPool& pool_;
    Delivery& delivery_;
    bool gave_up_ = false;
};

asio::awaitable<Outcome> run_query(std::int32_t asn, BlockingPool& pool,
                                   std::shared_ptr<TaskLink> link) {
    CancelState& cancel = link->cancel.state;
    EarlyWatcher watcher(pool, link->delivery);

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

// Posts the task to `worker`, where it is made. Throws std::bad_alloc (and nothing else)
// when the post cannot allocate.
void post_task(asio::io_context& worker, std::int32_t asn, BlockingPool& pool,
               std::shared_ptr<TaskLink> link) {
    asio::post(worker, [&worker, asn, &pool, link = std::move(link)]() mutable {
        try {
            asio::co_spawn(worker, run_query(asn, pool, link),
                           [asn, &pool, link](std::exception_ptr escaped, Outcome outcome) {
                               if (escaped) {
                                   // Nothing below throws by design; whatever still does ends
                                   // the task the way an unexpected failure does.
                                   outcome = unexpected_failure(asn, what(escaped));
                               }
                               finish(pool, *link, std::move(outcome));
                           });
        } catch (...) {
            // The task could not even be made (memory): an unexpected failure too.
            finish(pool, *link, unexpected_failure(asn, what(std::current_exception())));
        }
    });
}

}  // namespace

void QueryTask::start(Runtime& runtime, std::shared_ptr<TaskLink> link) && {
    asio::io_context& worker = runtime.next_worker();
    link->cancel.worker = &worker;
    link->cancel.runtime = &runtime;
    const std::shared_ptr<TaskLink> kept = link;
    const std::int32_t asn = asn_;
    BlockingPool& pool = runtime.blocking();
    // The task is made on its worker, not here: its frames are then allocated and freed on
    // one thread, and the caller's thread (the event loop's, as a rule) makes one small
    // allocation per call instead of several that the workers would free under the lock of
    // its allocator arena, holding the loop up in a burst of calls.
    try {
        if (test_hook_fails(TestFault::post)) throw std::bad_alloc();
        post_task(worker, asn, pool, std::move(link));
    } catch (...) {
        kept->delivery.release();  // attached: the caller's thread
        throw;
    }
}

}  // namespace quessel::py

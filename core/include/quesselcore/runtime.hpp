// The background runtime: worker threads that run query tasks, and a pool for blocking work.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quesselcore/blocking_pool.hpp"
#include "quesselcore/unique_job.hpp"

namespace quessel {

// The environment setting for the worker count.
inline constexpr const char* worker_threads_setting = "QUESSEL_WORKER_THREADS";

// Descriptors the process's table is grown to hold when the runtime starts (at most the
// open-file limit): room for thousands of connections at once without the table growing
// under them.
inline constexpr std::size_t reserved_descriptors = 16384;

// Worker count: the setting when present (a positive decimal integer, else an error naming the
// setting), otherwise the logical processors the system reports for this process, that is
// within its CPU affinity (1 if it reports none).
std::expected<std::size_t, std::string> worker_count_from_environment();

// How many of one worker's tasks are receiving a reply larger than a reader's turn
// (BufferedReader::turn_budget); next_worker passes a worker that has one over while another
// has none (why: docs/design.md, "The path of one call"). A service of the worker's
// io_context, so that a task finds its worker's count from its executor.
class LargeReplies final : public asio::execution_context::service {
public:
    using key_type = LargeReplies;
    static inline asio::execution_context::id id;

    explicit LargeReplies(asio::execution_context& context) : service(context) {}
    int receiving() const noexcept { return receiving_.load(std::memory_order_relaxed); }

private:
    friend class ReceivingLargeReply;
    void shutdown() override {}
    std::atomic<int> receiving_{0};
};

// Counts one large reply into the LargeReplies of the worker that `executor` runs on, while it
// lives. Does nothing on an executor whose context has no such count (one the runtime did not
// make).
class ReceivingLargeReply {
public:
    explicit ReceivingLargeReply(const asio::any_io_executor& executor) noexcept;
    ~ReceivingLargeReply();
    ReceivingLargeReply(const ReceivingLargeReply&) = delete;
    ReceivingLargeReply& operator=(const ReceivingLargeReply&) = delete;

private:
    LargeReplies* count_ = nullptr;
};

// One io_context per worker thread: a query stays on the worker it was given, which keeps its
// wake-ups on one thread. Made once with `start` and never destroyed: its threads run until the
// process ends, and a static destructor must not join or destroy them at exit.
class Runtime {
public:
    // Starts `workers` threads. The error names what failed ("building the runtime: ..." or
    // "starting a thread: ...").
    static std::expected<Runtime*, std::string> start(std::size_t workers);

    // The worker for the next task: round robin, passing over a worker that receives a large
    // reply (LargeReplies) while the turn can go to one that does not.
    asio::io_context& next_worker() noexcept;

    // Runs `job` on a worker once `delay` has passed. False, with `job` not run, when there is
    // no memory for the timer. The timer lives here, in a unit built without 64-bit file
    // offsets: Asio's reactor built with them would ask for newer glibc symbols (fcntl64) than
    // the wheels' oldest supported glibc has, so a unit whose headers turn them on uses this.
    bool run_after(std::chrono::milliseconds delay, UniqueJob job) noexcept;

    BlockingPool& blocking() noexcept { return blocking_; }
    std::size_t worker_count() const noexcept { return workers_.size(); }

    // The workers' own descriptors (each one's epoll instance with the eventfd and timerfd it
    // watches), as found when the runtime started; empty where the system does not show them.
    // Fixed once the runtime starts.
    std::span<const int> own_descriptors() const noexcept { return own_descriptors_; }

    // In a child forked from a process that ran this runtime: closes the child's copies of the
    // runtime's own descriptors. The runtime is unusable there (its threads stayed behind, and
    // a lock one of them held stays locked), so it is abandoned, never destroyed; this reads
    // only what was fixed at start, takes no lock and allocates nothing. Connections under way
    // at the fork stay open in the child: finding them would cost every query.
    void close_descriptors_in_forked_child() const noexcept;

private:
    Runtime() = default;

    std::vector<std::unique_ptr<asio::io_context>> workers_;
    std::vector<const LargeReplies*> large_replies_;  // each worker's, in the same order
    std::vector<int> own_descriptors_;
    std::atomic<std::size_t> next_{0};
    BlockingPool blocking_;
};

}  // namespace quessel

// Threads for blocking work: name resolution, and whatever jobs the runtime's user gives it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "quesselcore/platform.hpp"
#include "quesselcore/unique_job.hpp"

namespace quessel {

// Grows on demand up to `max_threads`; a thread idle for `keep_alive` exits. Threads are
// detached: the pool is never destroyed while they run (the runtime owning it lives until the
// process ends), and nothing ever joins one, since a job may block for good (a job may wait
// on something outside the process's control while it exits).
//
// An idle thread waits on a wake-up word of its own, and a new job goes straight to the thread
// that became idle last: one wake-up per job, no herd on a shared condition, and under a
// steady load the same few threads stay busy while the others time out. A job queues only
// when every thread is busy and no more may start; a thread that finishes takes the oldest
// queued job it may run.
//
// Name lookups have a share of their own: at most `max_lookups` threads run one at a time, and
// a lookup over that share waits in the queue, however many threads are idle. The rest of the
// pool is out of their reach, so lookups that hang on a slow name server can never hold up the
// other jobs (docs/design.md says why that matters to the module).
class BlockingPool {
public:
    using Job = UniqueJob;

    // The runtime's ceiling on threads for blocking work: a burst of hanging lookups costs at
    // most this many stacks, yet hundreds of lookups still run at once.
    static constexpr std::size_t default_max_threads = 512;
    // Threads lookups can never take: the other jobs (`spawn`) are few at once, and 64 leave
    // room for dozens of them while lookups keep 448, still hundreds at once.
    static constexpr std::size_t kept_from_lookups = 64;
    static constexpr std::size_t default_max_lookups = default_max_threads - kept_from_lookups;
    // An idle thread leaves after this long: a steady trickle of queries reuses threads instead
    // of starting one each, and a burst's threads do not linger.
    static constexpr std::chrono::milliseconds default_keep_alive = std::chrono::seconds(10);

    // `max_lookups` above `max_threads` means lookups may use every thread.
    explicit BlockingPool(std::size_t max_threads = default_max_threads,
                          std::chrono::milliseconds keep_alive = default_keep_alive,
                          std::size_t max_lookups = default_max_lookups);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `job` on a pool thread. Fails with the system's text when no thread exists and none
    // can be started; the job is then dropped unrun. Not for name lookups: see spawn_lookup.
    std::expected<void, std::string> spawn(Job job);

    // Runs a name lookup (a job that may block for as long as a name server makes it) on a pool
    // thread within the lookups' share; waits in the queue while the share is taken. Fails, the
    // job dropped unrun, as spawn does, or when the share is empty.
    std::expected<void, std::string> spawn_lookup(Job job);

    // Threads running or on their way to run.
    std::size_t thread_count() const;
    // Threads parked, waiting for a job.
    std::size_t idle_count() const;
    // Threads running a lookup, or on their way to.
    std::size_t lookup_count() const;
    std::size_t max_threads() const noexcept { return max_threads_; }
    std::size_t max_lookups() const noexcept { return max_lookups_; }

private:
    // Where an idle thread waits; lives on that thread's stack.
    struct Parked {
        platform::WakeWord woken{0};
        Job job;              // handed over by spawn, under the mutex
        bool lookup = false;  // whether `job` counts among the lookups; under the mutex
        bool handed = false;  // under the mutex
    };
    // A job waiting for a thread; `order` tells which of the two queues' fronts came first.
    struct Queued {
        Job job;
        std::uint64_t order;
    };
    struct Start;

    std::expected<void, std::string> submit(Job job, bool lookup);
    // Under the mutex: gives `job` to the thread parked last, if any.
    bool hand_to_idle(Job& job, bool lookup);
    // Under the mutex: puts `job` in its queue.
    void enqueue(Job job, bool lookup);
    // Under the mutex: the oldest queued job a finishing thread may run (a lookup only while the
    // share has room), counted in; false when there is none.
    bool take_queued(Job& job, bool& lookup);
    void run_thread(Job job, bool lookup);

    const std::size_t max_threads_;
    const std::size_t max_lookups_;
    const std::chrono::milliseconds keep_alive_;
    mutable std::mutex mutex_;
    std::vector<Parked*> idle_;        // the last one parked is at the back
    std::deque<Queued> queue_;         // other work
    std::deque<Queued> lookup_queue_;  // lookups
    std::uint64_t next_order_ = 0;
    std::size_t threads_ = 0;
    std::size_t lookups_ = 0;  // threads running a lookup
};

}  // namespace quessel

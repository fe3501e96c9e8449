// Threads for blocking work: name resolution, and whatever jobs the runtime's user gives it.
#pragma once

#include <chrono>
#include <cstddef>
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
// when every thread is busy and no more may start.
class BlockingPool {
public:
    using Job = UniqueJob;

    explicit BlockingPool(std::size_t max_threads = 512,
                          std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `job` on a pool thread. Fails with the system's text when no thread exists and none
    // can be started; the job is then dropped unrun.
    std::expected<void, std::string> spawn(Job job);

    // Threads running or on their way to run.
    std::size_t thread_count() const;
    // Threads parked, waiting for a job.
    std::size_t idle_count() const;
    std::size_t max_threads() const noexcept { return max_threads_; }

private:
    // Where an idle thread waits; lives on that thread's stack.
    struct Parked {
        platform::WakeWord woken{0};
        Job job;              // handed over by spawn, under the mutex
        bool handed = false;  // under the mutex
    };
    struct Start;

    void run_thread(Job job);

    const std::size_t max_threads_;
    const std::chrono::milliseconds keep_alive_;
    mutable std::mutex mutex_;
    std::vector<Parked*> idle_;  // the last one parked is at the back
    std::deque<Job> queue_;
    std::size_t threads_ = 0;
};

}  // namespace quessel

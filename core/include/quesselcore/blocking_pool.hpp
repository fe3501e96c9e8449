// Threads for blocking work (name resolution, the hand-over of outcomes to Python).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>

namespace quessel {

// Grows on demand up to `max_threads`; a thread idle for `keep_alive` exits. Threads are
// detached: the pool is never destroyed while they run (the runtime owning it lives until the
// process ends), and nothing ever joins one, since a thread may be stuck attaching to a
// finalising interpreter.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads = 512,
                          std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `job` on a pool thread. Fails with the system's text when no thread exists and none
    // can be started; the job is then dropped unrun.
    std::expected<void, std::string> spawn(std::move_only_function<void()> job);

    std::size_t thread_count() const;
    std::size_t max_threads() const noexcept { return max_threads_; }

private:
    void run_thread();

    const std::size_t max_threads_;
    const std::chrono::milliseconds keep_alive_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::move_only_function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

}  // namespace quessel

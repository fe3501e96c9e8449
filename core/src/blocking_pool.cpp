#include "quesselcore/blocking_pool.hpp"

#include <system_error>
#include <thread>

#include "quesselcore/platform.hpp"

namespace quessel {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads), keep_alive_(keep_alive) {}

std::expected<void, std::string> BlockingPool::spawn(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    if (queue_.size() <= idle_) {
        ready_.notify_one();
        return {};
    }
    if (threads_ < max_threads_) {
        try {
            const platform::NewThreadsBlockSignals blocked;
            std::thread(&BlockingPool::run_thread, this).detach();
            ++threads_;
            return {};
        } catch (const std::system_error& error) {
            // A busy thread will still take the job; with none at all it would never run.
            if (threads_ > 0) return {};
            queue_.pop_back();
            return std::unexpected(platform::thread_error_message(error.code().value()));
        }
    }
    if (threads_ > 0) return {};
    queue_.pop_back();
    return std::unexpected(std::string("the pool for blocking work may start no thread"));
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void BlockingPool::run_thread() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            ++idle_;
            const bool woken =
                ready_.wait_for(lock, keep_alive_, [this] { return !queue_.empty(); });
            --idle_;
            if (!woken) {
                --threads_;
                return;
            }
        }
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // whatever the job holds goes before the lock is taken again
        lock.lock();
    }
}

}  // namespace quessel

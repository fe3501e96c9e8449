#include "quesselcore/blocking_pool.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "quesselcore/platform.hpp"

namespace quessel {

// A new thread's first job, owned by spawn until the thread exists, so that a thread that
// cannot be started leaves the job in spawn's hands.
struct BlockingPool::Start {
    BlockingPool* pool;
    Job job;
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads), keep_alive_(keep_alive) {
    // Every thread may park at once: parking then never allocates.
    idle_.reserve(max_threads_);
}

std::expected<void, std::string> BlockingPool::spawn(Job job) {
    std::unique_lock lock(mutex_);
    if (!idle_.empty()) {
        Parked* parked = idle_.back();
        idle_.pop_back();
        parked->job = std::move(job);
        parked->handed = true;
        lock.unlock();
        platform::wake(parked->woken);
        return {};
    }
    if (threads_ >= max_threads_) {
        if (threads_ == 0)
            return std::unexpected(std::string("the pool for blocking work may start no thread"));
        queue_.push_back(std::move(job));  // a busy thread takes it when it is done
        return {};
    }
    ++threads_;
    lock.unlock();

    // Started outside the lock: making a thread takes long enough to hold up every other
    // caller and every thread going idle.
    std::unique_ptr<Start> start(new (std::nothrow) Start{this, std::move(job)});
    std::string failure = "out of memory";
    if (start) {
        try {
            const platform::NewThreadsBlockSignals blocked;
            std::thread([start = start.get()] {
                BlockingPool* pool = start->pool;
                Job first = std::move(start->job);
                delete start;
                pool->run_thread(std::move(first));
            }).detach();
            static_cast<void>(start.release());  // the thread owns it now
            return {};
        } catch (const std::system_error& error) {
            failure = platform::thread_error_message(error.code().value());
        } catch (const std::bad_alloc&) {
            failure = "out of memory";
        }
    }
    lock.lock();
    --threads_;
    if (threads_ == 0) return std::unexpected(std::move(failure));
    // Another thread exists and will take the job when it is done. Without a `start`, the
    // allocation failed before its initializer ran, and `job` still holds the job.
    // NOLINTNEXTLINE(bugprone-use-after-move)
    queue_.push_back(std::move(start ? start->job : job));
    return {};
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

std::size_t BlockingPool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

void BlockingPool::run_thread(Job job) {
    Parked parked;
    for (;;) {
        job();
        job = nullptr;  // whatever the job holds goes before the thread parks

        std::unique_lock lock(mutex_);
        if (!queue_.empty()) {
            job = std::move(queue_.front());
            queue_.pop_front();
            continue;
        }
        parked.handed = false;
        idle_.push_back(&parked);
        lock.unlock();

        if (!platform::wait_for_wake(parked.woken, keep_alive_)) {
            lock.lock();
            if (!parked.handed) {
                idle_.erase(std::find(idle_.begin(), idle_.end(), &parked));
                --threads_;
                return;
            }
            // A job came just as the wait ended: its wake-up is on the way.
            lock.unlock();
            while (!platform::wait_for_wake(parked.woken, std::chrono::hours(1))) {}
        }
        job = std::move(parked.job);
    }
}

}  // namespace quessel

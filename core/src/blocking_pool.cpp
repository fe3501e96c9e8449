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
    bool lookup;
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
                           std::size_t max_lookups)
    : max_threads_(max_threads), max_lookups_(std::min(max_lookups, max_threads)),
      keep_alive_(keep_alive) {
    // Every thread may park at once: parking then never allocates.
    idle_.reserve(max_threads_);
}

std::expected<void, std::string> BlockingPool::spawn(Job job) {
    return submit(std::move(job), false);
}

std::expected<void, std::string> BlockingPool::spawn_lookup(Job job) {
    return submit(std::move(job), true);
}

bool BlockingPool::hand_to_idle(Job& job, bool lookup) {
    if (idle_.empty()) return false;
    Parked* parked = idle_.back();
    idle_.pop_back();
    parked->job = std::move(job);
    parked->lookup = lookup;
    parked->handed = true;
    if (lookup) ++lookups_;
    return true;
}

void BlockingPool::enqueue(Job job, bool lookup) {
    (lookup ? lookup_queue_ : queue_).push_back(Queued{std::move(job), next_order_++});
}

bool BlockingPool::take_queued(Job& job, bool& lookup) {
    const bool lookup_may_run = !lookup_queue_.empty() && lookups_ < max_lookups_;
    if (!queue_.empty() &&
        (!lookup_may_run || queue_.front().order < lookup_queue_.front().order)) {
        job = std::move(queue_.front().job);
        queue_.pop_front();
        lookup = false;
        return true;
    }
    if (!lookup_may_run) return false;
    job = std::move(lookup_queue_.front().job);
    lookup_queue_.pop_front();
    lookup = true;
    ++lookups_;
    return true;
}

std::expected<void, std::string> BlockingPool::submit(Job job, bool lookup) {
    std::unique_lock lock(mutex_);
    if (lookup && lookups_ >= max_lookups_) {
        if (max_lookups_ == 0)
            return std::unexpected(
                std::string("the pool for blocking work may start no thread for lookups"));
        enqueue(std::move(job), true);  // a lookup that ends leaves its thread to it
        return {};
    }
    if (!idle_.empty()) {
        Parked* parked = idle_.back();
        hand_to_idle(job, lookup);
        lock.unlock();
        platform::wake(parked->woken);
        return {};
    }
    if (threads_ >= max_threads_) {
        if (threads_ == 0)
            return std::unexpected(std::string("the pool for blocking work may start no thread"));
        enqueue(std::move(job), lookup);  // a busy thread takes it when it is done
        return {};
    }
    ++threads_;
    if (lookup) ++lookups_;
    lock.unlock();

    // Started outside the lock: making a thread takes long enough to hold up every other
    // caller and every thread going idle.
    std::unique_ptr<Start> start(new (std::nothrow) Start{this, std::move(job), lookup});
    std::string failure = "out of memory";
    if (start) {
        try {
            const platform::NewThreadsBlockSignals blocked;
            std::thread([start = start.get()] {
                BlockingPool* pool = start->pool;
                Job first = std::move(start->job);
                const bool first_is_lookup = start->lookup;
                delete start;
                pool->run_thread(std::move(first), first_is_lookup);
            }).detach();
            static_cast<void>(start.release());  // the thread owns it now
            return {};
        } catch (const std::system_error& error) {
            failure = platform::thread_error_message(error.code().value());
        } catch (const std::bad_alloc&) {
            failure = "out of memory";
        }
    }
    // Without a `start`, the allocation failed before its initializer ran, and `job` still
    // holds the job.
    // NOLINTNEXTLINE(bugprone-use-after-move)
    Job unstarted = std::move(start ? start->job : job);
    lock.lock();
    --threads_;
    if (lookup) --lookups_;
    if (threads_ == 0) return std::unexpected(std::move(failure));
    // Another thread exists: one that went idle meanwhile takes the job now, else a busy one
    // takes it when it is done.
    if ((!lookup || lookups_ < max_lookups_) && !idle_.empty()) {
        Parked* parked = idle_.back();
        hand_to_idle(unstarted, lookup);
        lock.unlock();
        platform::wake(parked->woken);
        return {};
    }
    enqueue(std::move(unstarted), lookup);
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

std::size_t BlockingPool::lookup_count() const {
    std::lock_guard lock(mutex_);
    return lookups_;
}

void BlockingPool::run_thread(Job job, bool lookup) {
    Parked parked;
    for (;;) {
        job();
        job = nullptr;  // whatever the job holds goes before the thread parks

        std::unique_lock lock(mutex_);
        if (lookup) --lookups_;
        if (take_queued(job, lookup)) continue;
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
        lookup = parked.lookup;  // written under the mutex before the wake-up
    }
}

}  // namespace quessel

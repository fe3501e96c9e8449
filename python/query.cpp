#include "query.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <new>
#include <thread>
#include <utility>

namespace quessel::py {

void Query::release() noexcept {
    Py_CLEAR(future_);
    Py_CLEAR(loop_);
    Py_CLEAR(context_);
    maker.discard();
}

void send_cancel(std::shared_ptr<Query> query, const Runtime* current) {
    asio::io_context* worker = query->worker;
    if (worker == nullptr) return;  // the task never started: nothing to cancel
    // Started before a fork: its future stays pending in the child, where that worker's
    // thread does not exist and its queue may be locked for good.
    if (query->runtime != current) return;
    asio::post(*worker, [query = std::move(query)] { query->cancel.request(); });
}

HandOverQueue::HandOverQueue() noexcept
    : lane_count_(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, max_lanes)) {}

std::optional<std::size_t> HandOverQueue::push_ready(const std::shared_ptr<Query>& query) noexcept {
    std::lock_guard lock(mutex_);
    Query* q = query.get();
    q->held_ready_ = query;
    q->next_ready_ = nullptr;
    // A query in `making` stays with the main drainer, the one that makes its list.
    if (lanes_open_.load(std::memory_order_relaxed) && !q->held_making_) {
        const std::size_t index = q->lane % lane_count_;
        Lane& lane = lanes_[index];
        (lane.tail != nullptr ? lane.tail->next_ready_ : lane.head) = q;
        lane.tail = q;
        lane.count.fetch_add(1, std::memory_order_relaxed);
        if (lane.waiting) lane.pushed.notify_one();
        if (std::exchange(lane.draining, true)) return std::nullopt;
        lane.starting = true;
        return index;
    }
    (ready_tail_ != nullptr ? ready_tail_->next_ready_ : ready_head_) = q;
    ready_tail_ = q;
    ready_count_.fetch_add(1, std::memory_order_relaxed);
    if (std::exchange(draining_, true)) return std::nullopt;
    starting_ = true;
    return main_turn;
}

bool HandOverQueue::push_making(const std::shared_ptr<Query>& query) noexcept {
    std::lock_guard lock(mutex_);
    Query* q = query.get();
    if (q->held_making_) return false;  // queued already; its drainer finds the new pieces
    q->held_making_ = query;
    q->next_making_ = nullptr;
    (making_tail_ != nullptr ? making_tail_->next_making_ : making_head_) = q;
    making_tail_ = q;
    if (std::exchange(draining_, true)) return false;
    starting_ = true;
    return true;
}

std::optional<std::size_t> HandOverQueue::claim_start() noexcept {
    std::lock_guard lock(mutex_);
    if (std::exchange(starting_, false)) return main_turn;
    for (std::size_t index = 0; index < lane_count_; ++index) {
        if (std::exchange(lanes_[index].starting, false)) return index;
    }
    return std::nullopt;  // not reached: every start follows a push that asked for it
}

std::shared_ptr<Query> HandOverQueue::take_ready() noexcept {
    std::lock_guard lock(mutex_);
    Query* q = ready_head_;
    if (q == nullptr) return nullptr;
    ready_head_ = q->next_ready_;
    if (ready_head_ == nullptr) ready_tail_ = nullptr;
    q->next_ready_ = nullptr;
    ready_count_.fetch_sub(1, std::memory_order_relaxed);
    return std::move(q->held_ready_);
}

std::shared_ptr<Query> HandOverQueue::first_making() noexcept {
    std::lock_guard lock(mutex_);
    return making_head_ != nullptr ? making_head_->held_making_ : nullptr;
}

bool HandOverQueue::keep_making(const std::shared_ptr<Query>& query) noexcept {
    std::lock_guard lock(mutex_);
    Query* q = query.get();
    q->delivering_ = true;
    if (!q->held_making_) {
        q->held_making_ = query;
        q->next_making_ = nullptr;
        (making_tail_ != nullptr ? making_tail_->next_making_ : making_head_) = q;
        making_tail_ = q;
    }
    // Its early strings keep their place; from a lane, the main drainer may not be running.
    if (std::exchange(draining_, true)) return false;
    starting_ = true;
    return true;
}

bool HandOverQueue::leave_making(Query& query) noexcept {
    std::shared_ptr<Query> left;  // dropped after the lock: it may be the last owner
    std::lock_guard lock(mutex_);
    const bool delivering = query.delivering_;
    // Pieces told after the maker caught up found it queued and asked for nothing: it stays.
    if (!delivering && query.maker.has_work()) return false;
    if (making_head_ == &query) {
        making_head_ = query.next_making_;
        if (making_head_ == nullptr) making_tail_ = nullptr;
    }
    query.next_making_ = nullptr;
    query.delivering_ = false;
    left = std::move(query.held_making_);
    return delivering;
}

bool HandOverQueue::stop_if_empty() noexcept {
    std::lock_guard lock(mutex_);
    if (ready_head_ != nullptr || making_head_ != nullptr) return false;
    draining_ = false;
    return true;
}

void HandOverQueue::drainer_not_started(std::size_t turn) noexcept {
    std::lock_guard lock(mutex_);
    // Jobs take whichever start is waiting, so another job may have taken `turn`'s: the one
    // left waiting is the one that has no job now.
    auto give_up = [](bool& draining, bool& starting) {
        if (!starting) return false;
        draining = starting = false;
        return true;
    };
    if (turn == main_turn ? give_up(draining_, starting_)
                          : give_up(lanes_[turn].draining, lanes_[turn].starting))
        return;
    if (give_up(draining_, starting_)) return;
    for (std::size_t index = 0; index < lane_count_; ++index) {
        if (give_up(lanes_[index].draining, lanes_[index].starting)) return;
    }
}

std::shared_ptr<Query> HandOverQueue::take_lane(std::size_t index) noexcept {
    std::lock_guard lock(mutex_);
    Lane& lane = lanes_[index];
    Query* q = lane.head;
    if (q == nullptr) return nullptr;
    lane.head = q->next_ready_;
    if (lane.head == nullptr) lane.tail = nullptr;
    lane.waited = false;
    q->next_ready_ = nullptr;
    lane.count.fetch_sub(1, std::memory_order_relaxed);
    return std::move(q->held_ready_);
}

bool HandOverQueue::stop_lane_if_empty(std::size_t index) noexcept {
    std::lock_guard lock(mutex_);
    Lane& lane = lanes_[index];
    if (lane.head != nullptr) return false;
    if (!std::exchange(lane.waited, false)) return false;  // wait once before stopping
    lane.draining = false;
    return true;
}

void HandOverQueue::wait_lane(std::size_t index, std::chrono::microseconds limit) noexcept {
    std::unique_lock lock(mutex_);
    Lane& lane = lanes_[index];
    if (lane.head != nullptr) return;
    lane.waiting = true;
    lane.pushed.wait_for(lock, limit, [&lane] { return lane.head != nullptr; });
    lane.waiting = false;
    lane.waited = lane.head == nullptr;
}

bool HandOverQueue::close_lane(std::size_t index) noexcept {
    std::lock_guard lock(mutex_);
    Lane& lane = lanes_[index];
    lane.draining = false;
    if (lane.head == nullptr) return false;
    (ready_tail_ != nullptr ? ready_tail_->next_ready_ : ready_head_) = lane.head;
    ready_tail_ = lane.tail;
    ready_count_.fetch_add(lane.count.exchange(0, std::memory_order_relaxed),
                           std::memory_order_relaxed);
    lane.head = lane.tail = nullptr;
    if (std::exchange(draining_, true)) return false;
    starting_ = true;
    return true;
}

void HandOverQueue::forget_in_forked_child() noexcept {
    ready_head_ = ready_tail_ = making_head_ = making_tail_ = nullptr;
    draining_ = starting_ = false;
    ready_count_.store(0, std::memory_order_relaxed);
    for (Lane& lane : lanes_) {
        lane.head = lane.tail = nullptr;
        lane.draining = lane.starting = lane.waiting = lane.waited = false;
        lane.count.store(0, std::memory_order_relaxed);
        // A waiting thread of the parent's may have held it: made anew, as the lock is.
        new (&lane.pushed) std::condition_variable;
    }
    new (&mutex_) std::mutex;
}

}  // namespace quessel::py

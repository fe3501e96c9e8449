#include "query.hpp"

#include <asio/post.hpp>

#include <new>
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

bool HandOverQueue::push_ready(const std::shared_ptr<Query>& query) noexcept {
    std::lock_guard lock(mutex_);
    Query* q = query.get();
    q->held_ready_ = query;
    q->next_ready_ = nullptr;
    (ready_tail_ != nullptr ? ready_tail_->next_ready_ : ready_head_) = q;
    ready_tail_ = q;
    ready_count_.fetch_add(1, std::memory_order_relaxed);
    if (waiting_) pushed_.notify_one();
    return !std::exchange(draining_, true);
}

bool HandOverQueue::push_making(const std::shared_ptr<Query>& query) noexcept {
    std::lock_guard lock(mutex_);
    Query* q = query.get();
    if (q->held_making_) return false;  // queued already; its drainer finds the new pieces
    q->held_making_ = query;
    q->next_making_ = nullptr;
    (making_tail_ != nullptr ? making_tail_->next_making_ : making_head_) = q;
    making_tail_ = q;
    if (waiting_) pushed_.notify_one();
    return !std::exchange(draining_, true);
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

void HandOverQueue::keep_making(const std::shared_ptr<Query>& query) noexcept {
    std::lock_guard lock(mutex_);
    Query* q = query.get();
    q->delivering_ = true;
    if (q->held_making_) return;  // its early strings keep their place
    q->held_making_ = query;
    q->next_making_ = nullptr;
    (making_tail_ != nullptr ? making_tail_->next_making_ : making_head_) = q;
    making_tail_ = q;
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

bool HandOverQueue::stop_if_empty(bool waited_first) noexcept {
    std::lock_guard lock(mutex_);
    if (ready_head_ != nullptr || making_head_ != nullptr) {
        waited_ = false;
        return false;
    }
    if (!std::exchange(waited_, false) && waited_first) return false;  // wait once, then stop
    draining_ = false;
    return true;
}

void HandOverQueue::wait_for_push(std::chrono::microseconds limit) noexcept {
    std::unique_lock lock(mutex_);
    auto pushed = [this] { return ready_head_ != nullptr || making_head_ != nullptr; };
    if (pushed()) return;
    waiting_ = true;
    pushed_.wait_for(lock, limit, pushed);
    waiting_ = false;
    waited_ = !pushed();
}

void HandOverQueue::drainer_not_started() noexcept {
    std::lock_guard lock(mutex_);
    draining_ = false;
}

void HandOverQueue::forget_in_forked_child() noexcept {
    ready_head_ = ready_tail_ = making_head_ = making_tail_ = nullptr;
    draining_ = waiting_ = waited_ = false;
    ready_count_.store(0, std::memory_order_relaxed);
    new (&mutex_) std::mutex;
    new (&pushed_) std::condition_variable;
}

}  // namespace quessel::py

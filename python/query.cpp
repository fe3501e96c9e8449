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

bool HandOverQueue::want_drainer() noexcept {
    // One drainer per outcome or list waiting, up to the limit: a drainer with nothing to take
    // would only stop again.
    const std::size_t waiting = ready_count_.load(std::memory_order_relaxed) + making_count_;
    if (drainers_ >= drainer_limit_.load(std::memory_order_relaxed) || drainers_ >= waiting)
        return false;
    ++drainers_;
    return true;
}

bool HandOverQueue::push_ready(const std::shared_ptr<Query>& query) noexcept {
    std::lock_guard lock(mutex_);
    Query* q = query.get();
    q->held_ready_ = query;
    q->next_ready_ = nullptr;
    (ready_tail_ != nullptr ? ready_tail_->next_ready_ : ready_head_) = q;
    ready_tail_ = q;
    ready_count_.fetch_add(1, std::memory_order_relaxed);
    return want_drainer();
}

bool HandOverQueue::push_making(const std::shared_ptr<Query>& query) noexcept {
    std::lock_guard lock(mutex_);
    Query* q = query.get();
    if (q->held_making_) return false;  // queued already; its drainer finds the new pieces
    q->held_making_ = query;
    q->next_making_ = nullptr;
    (making_tail_ != nullptr ? making_tail_->next_making_ : making_head_) = q;
    making_tail_ = q;
    ++making_count_;
    return want_drainer();
}

std::shared_ptr<Query> HandOverQueue::take_ready() noexcept {
    std::lock_guard lock(mutex_);
    // A query claimed for a step of its early strings waits for that step to end.
    Query* before = nullptr;
    Query* q = ready_head_;
    while (q != nullptr && q->claimed_) {
        before = q;
        q = q->next_ready_;
    }
    if (q == nullptr) return nullptr;
    (before != nullptr ? before->next_ready_ : ready_head_) = q->next_ready_;
    if (ready_tail_ == q) ready_tail_ = before;
    q->next_ready_ = nullptr;
    q->claimed_ = true;
    ready_count_.fetch_sub(1, std::memory_order_relaxed);
    return std::move(q->held_ready_);
}

std::shared_ptr<Query> HandOverQueue::claim_making() noexcept {
    std::lock_guard lock(mutex_);
    for (Query* q = making_head_; q != nullptr; q = q->next_making_) {
        if (q->claimed_) continue;
        q->claimed_ = true;
        return q->held_making_;
    }
    return nullptr;
}

void HandOverQueue::release_claim(Query& query) noexcept {
    std::lock_guard lock(mutex_);
    query.claimed_ = false;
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
    ++making_count_;
}

bool HandOverQueue::leave_making(Query& query) noexcept {
    std::shared_ptr<Query> left;  // dropped after the lock: it may be the last owner
    std::lock_guard lock(mutex_);
    query.claimed_ = false;
    const bool delivering = query.delivering_;
    // Pieces told after the maker caught up found it queued and asked for nothing: it stays.
    if (!delivering && query.maker.has_work()) return false;
    // Several drainers make lists side by side: the query may sit anywhere in `making`.
    Query* before = nullptr;
    Query* q = making_head_;
    while (q != nullptr && q != &query) {
        before = q;
        q = q->next_making_;
    }
    if (q != nullptr) {
        (before != nullptr ? before->next_making_ : making_head_) = query.next_making_;
        if (making_tail_ == &query) making_tail_ = before;
        --making_count_;
    }
    query.next_making_ = nullptr;
    query.delivering_ = false;
    left = std::move(query.held_making_);
    return delivering;
}

bool HandOverQueue::stop_if_empty() noexcept {
    std::lock_guard lock(mutex_);
    for (Query* q = ready_head_; q != nullptr; q = q->next_ready_)
        if (!q->claimed_) return false;
    for (Query* q = making_head_; q != nullptr; q = q->next_making_)
        if (!q->claimed_) return false;
    // What is left is claimed by drainers that go on: each looks again before it stops.
    --drainers_;
    return true;
}

bool HandOverQueue::stop_if_over_limit() noexcept {
    std::lock_guard lock(mutex_);
    if (drainers_ <= drainer_limit_.load(std::memory_order_relaxed)) return false;
    --drainers_;
    return true;
}

void HandOverQueue::drainer_not_started() noexcept {
    std::lock_guard lock(mutex_);
    --drainers_;
}

void HandOverQueue::forget_in_forked_child() noexcept {
    ready_head_ = ready_tail_ = making_head_ = making_tail_ = nullptr;
    making_count_ = 0;
    drainers_ = 0;
    ready_count_.store(0, std::memory_order_relaxed);
    new (&mutex_) std::mutex;
}

}  // namespace quessel::py

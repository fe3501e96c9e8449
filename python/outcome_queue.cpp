/*
 * Outcomes pass from workers to one draining pool thread, with `draining_` under the same lock as
 * the deque, so that each stretch of pushes asks for exactly one drainer.
 */
#include "outcome_queue.hpp"

#include <utility>

namespace quessel::py {

OutcomeQueue::Pushed OutcomeQueue::push(HandoverItem& item) noexcept {
    try {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        // The first push after the flag is false gets `start_drainer`; later pushes see true.
        return std::exchange(draining_, true) ? Pushed::queued : Pushed::start_drainer;
    } catch (...) {
        // Memory for the deque's next chunk: push_back leaves `item` as it was.
        return Pushed::no_memory;
    }
}

void OutcomeQueue::drainer_not_started() noexcept {
    std::lock_guard lock(mutex_);
    draining_ = false;
}

std::optional<HandoverItem> OutcomeQueue::take() noexcept {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
        // Cleared while still locked, so a push just after this empty check sees false and starts
        // a new drainer.
        draining_ = false;
        return std::nullopt;
    }
    std::optional<HandoverItem> item(std::move(items_.front()));
    items_.pop_front();
    return item;
}

}  // namespace quessel::py

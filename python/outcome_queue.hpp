// The hand-over queue: outcomes of finished tasks waiting for the pool thread that drains it.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "delivery.hpp"
#include "outcome.hpp"

namespace quessel::py {

struct HandoverItem {
    Delivery delivery;
    Outcome outcome;
};

// Workers push; the one pool thread that drains pops. The queue knows whether such a thread
// exists (or is on its way), so that workers start a new one only when none is there.
class OutcomeQueue {
public:
    enum class Pushed {
        queued,         // a drainer is there and will take it
        start_drainer,  // queued, and no drainer is there: the caller must start one
        no_memory,      // not queued; `item` is left as it was
    };

    // Worker thread, not attached.
    Pushed push(HandoverItem& item) noexcept;
    // Worker thread, not attached: the drainer `push` asked for could not be started. The
    // items stay queued; the next push asks again.
    void drainer_not_started() noexcept;
    // The draining pool thread, attached or not. The next item, or none when the queue is
    // empty: the drainer then stops, and the next push asks for a new one.
    std::optional<HandoverItem> take() noexcept;

private:
    std::mutex mutex_;
    std::deque<HandoverItem> items_;  // guarded by mutex_
    bool draining_ = false;           // guarded by mutex_
};

}  // namespace quessel::py

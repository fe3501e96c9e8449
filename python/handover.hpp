// The hand-over: queued outcomes are delivered, and lists made, by one thread of the blocking
// pool at a time, attached in stretches: it turns each outcome into Python objects and
// schedules its completion on the caller's loop. The queue, its drain, the delivery and the
// retries of a drainer that cannot start live here; the completer is in loop_callbacks.*, the
// failure table in failures.*, the list maker in prefix_list.*.
#pragma once

#include <memory>

#include "process_state.hpp"
#include "query.hpp"

namespace quessel::py {

// Worker thread, not attached. `query`'s outcome is set (for a list, its maker was given the
// pieces not told): queues it for delivery and makes sure a pool thread drains the queue.
void hand_over(ProcessState& state, const std::shared_ptr<Query>& query) noexcept;

// Worker thread, not attached. `query`'s maker was told pieces while the reply arrives: queues
// it for making unless it is queued, and makes sure a pool thread drains the queue.
void pieces_told(ProcessState& state, const std::shared_ptr<Query>& query) noexcept;

}  // namespace quessel::py

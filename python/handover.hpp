// The hand-over: outcomes of finished tasks are queued, and one thread of the blocking pool
// drains the queue, attached for that step: it turns each outcome into Python objects and
// schedules its completion on the caller's loop.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "delivery.hpp"
#include "outcome.hpp"
#include "quesselcore/blocking_pool.hpp"

namespace quessel::py {

// Worker thread, not attached. Queues an outcome with its delivery and makes sure a pool thread
// drains the queue.
void hand_over(BlockingPool& pool, Delivery delivery, Outcome outcome) noexcept;

}  // namespace quessel::py

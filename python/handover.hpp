// The hand-over: outcomes of finished tasks, turned into Python objects and scheduled on the
// caller's loop by a thread of the blocking pool, attached to the interpreter for that step.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "delivery.hpp"
#include "outcome.hpp"
#include "quesselcore/blocking_pool.hpp"

namespace quessel::py {

// Queues an outcome and makes sure a pool thread serves the queue. Called by a worker thread,
// never attached.
void hand_over(BlockingPool& pool, Delivery delivery, Outcome outcome) noexcept;

}  // namespace quessel::py

// What runs on the caller's loop thread: the done callback registered on each future, and the
// completer that the hand-over schedules there with loop.call_soon_threadsafe.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "process_state.hpp"
#include "query.hpp"

namespace quessel::py {

// Caller's thread, attached. A done callback holding the sending end of `query`'s cancellation;
// called as `callback(fut)` on the loop's thread, attached, when the future is done, it sends
// the signal (once) if the future was cancelled. Returns a new reference, or null with an
// exception set.
PyObject* new_done_callback(ProcessState& state, std::shared_ptr<Query> query);

// Hand-over thread, attached. Schedules a completer on `loop`, which runs on the loop's
// thread, attached, as `completer(future, complete, value)`: unless the future is cancelled by
// then, it calls `complete(value)` (the future's set_result or set_exception). All four are
// borrowed. Returns -1 with an exception set.
int schedule_completer(ProcessState& state, const Names& names, PyObject* loop, PyObject* future, PyObject* complete,
                       PyObject* value);

}  // namespace quessel::py

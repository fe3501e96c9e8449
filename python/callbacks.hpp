// The two private callables that meet the event loop: the done callback registered on each
// future, and the completer that the hand-over schedules on the loop.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "cancel_signal.hpp"

namespace quessel::py {

// A done callback holding the sending end of `signal`; called as `callback(fut)` on the loop's
// thread when the future is done, it sends the signal (once) if the future was cancelled.
// Returns a new reference, or null with an exception set.
PyObject* new_done_callback(std::shared_ptr<CancelSignal> signal);

// A completer, called as `completer(future, complete, value)` on the loop's thread: unless the
// future is cancelled by then, calls `complete(value)`. Returns a new reference, or null with an
// exception set.
PyObject* new_completer();

}  // namespace quessel::py

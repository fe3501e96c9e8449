// How a query's failures reach Python: the one table from failure to exception and message.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include "outcome.hpp"
#include "process_state.hpp"

namespace quessel::py {

// Any thread, not attached. The failure of `kind` with the client's text `text`, its message
// complete. Throws std::bad_alloc, caught by the task's completion.
Failure make_failure(FailureKind kind, std::string_view text);

// Hand-over thread, attached. Returns a new instance of the failure's exception type with the
// message as its one argument, or null with an exception set.
PyObject* make_exception(ProcessState& state, const Failure& failure);

}  // namespace quessel::py

// The hand-over: queued outcomes are delivered, and lists made, by one thread of the blocking
// pool at a time, attached in stretches: it turns each outcome into Python objects and
// schedules its completion on the caller's loop. Its drain, the delivery, the retries of a
// drainer that cannot start, the failure table, the done callback and the completer, and the
// report of what nobody can receive live here; the queue is in query.*, the list maker in
// prefix_list.*.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string_view>

#include "process_state.hpp"
#include "query.hpp"

namespace quessel::py {

// Any thread, not attached. The failure of `kind` with the client's text `text`, its message
// complete. Throws std::bad_alloc, caught by the task's completion.
Failure make_failure(FailureKind kind, std::string_view text);

// Hand-over thread, attached. Returns a new instance of the failure's exception type with the
// message as its one argument, or null with an exception set.
PyObject* make_exception(ProcessState& state, const Failure& failure);

// Caller's thread, attached. A done callback holding the sending end of `query`'s cancellation;
// called as `callback(fut)` on the loop's thread, attached, when the future is done, it sends
// the signal (once) if the future was cancelled. Returns a new reference, or null with an
// exception set.
PyObject* new_done_callback(ProcessState& state, std::shared_ptr<Query> query);

// Hand-over thread, attached, with an exception set; clears it. Reports it as PyErr_PrintEx(1)
// does (sys.last_exc and the older sys.last_type, last_value and last_traceback set, then
// sys.excepthook called), except that a SystemExit or KeyboardInterrupt is reported like any
// other exception: PyErr_PrintEx would run the interpreter's exit on this thread (whose exit
// hook then waits for this very thread: a hang) or mark the process to end by SIGINT. Once the
// report is done, the traceback's finished frames are cleared, so that sys.last_* keep no
// argument of the failed call alive (PyErr_PrintEx keeps them: an outcome would stay).
void report_unraisable() noexcept;

// Caller's thread. The job that starts a drainer, for a query to carry. Throws std::bad_alloc.
UniqueJob drainer_job(ProcessState& state);

// Worker thread, not attached. `query`'s outcome is set (for a list, its maker was given the
// pieces not told): queues it for delivery and makes sure a pool thread drains the queue.
void hand_over(ProcessState& state, const std::shared_ptr<Query>& query) noexcept;

// Worker thread, not attached. `query`'s maker was told pieces while the reply arrives: queues
// it for making unless it is queued, and makes sure a pool thread drains the queue.
void pieces_told(ProcessState& state, const std::shared_ptr<Query>& query) noexcept;

}  // namespace quessel::py

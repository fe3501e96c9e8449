// The report of an exception that no caller can receive, raised on a pool thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quessel::py {

// Pool thread, attached, with an exception set; clears it. Reports it as PyErr_PrintEx(1) does
// (sys.last_exc and the older sys.last_type, last_value and last_traceback set, then
// sys.excepthook called), except that a SystemExit or KeyboardInterrupt is reported like any
// other exception: PyErr_PrintEx would run the interpreter's exit on this thread (whose exit
// hook then waits for this very thread: a hang) or mark the process to end by SIGINT. Once the
// report is done, the traceback's finished frames are cleared, so that sys.last_* keep no
// argument of the failed call alive (PyErr_PrintEx keeps them: an outcome would stay).
void report_unraisable() noexcept;

}  // namespace quessel::py

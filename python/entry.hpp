// The entry of fetch_routes: argument checks, then the start of a query on the caller's loop.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quessel::py {

// The function table entry of fetch_routes; the module's exec step makes the function from it.
// The function runs on the caller's thread, attached; a C++ exception from the standard library
// (memory) is caught there and raised as the internal-failure exception.
extern PyMethodDef fetch_routes_method;

// Caller's or importing thread, attached. Sets SystemError when a call reported failure
// without setting an exception. Returns -1.
int ensure_exception_set() noexcept;

}  // namespace quessel::py

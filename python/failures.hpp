// How a query's failures reach Python: the one table from failure to exception and message.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

namespace quessel::py {

enum class FailureKind {
    connect,  // the connection to the registry could not be made
    fetch,    // the query or its reply failed
    abort,    // the task ended unexpectedly (the registry closed without replying, ...)
};

// A failure as native data, made off the interpreter; the hand-over makes the exception.
struct Failure {
    FailureKind kind;
    std::string message;  // the whole message of the exception
};

// The failure of `kind` with the client's text `text`, its message complete.
Failure make_failure(FailureKind kind, std::string_view text);

// Called attached. Returns a new instance of the failure's exception type with the message as
// its one argument, or null with an exception set.
PyObject* make_exception(const Failure& failure);

}  // namespace quessel::py

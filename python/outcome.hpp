// What a query task ends with, as native data made off the interpreter: the prefixes, a
// failure, or nothing (cancelled: the core's `Cancelled`, the same name on both floors). The
// hand-over makes the Python objects.
#pragma once

#include <string>
#include <variant>

#include "quesselcore/errors.hpp"
#include "quesselcore/reply.hpp"

namespace quessel::py {

enum class FailureKind {
    connect,  // the connection to the registry could not be made
    fetch,    // the query or its reply failed
    abort,    // the task ended unexpectedly (the registry closed without replying, ...)
};

// A failure with its whole message; failures.hpp makes both.
struct Failure {
    FailureKind kind;
    std::string message;
};

// Cancelled: the task was cancelled, there is no outcome, only references to let go of.
using Outcome = std::variant<Cancelled, RoutePrefixes, Failure>;

}  // namespace quessel::py

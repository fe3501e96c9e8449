#include "failures.hpp"

#include "process_state.hpp"
#include "refs.hpp"

namespace quessel::py {
namespace {

struct FailureRow {
    FailureKind kind;
    std::string_view prefix;
    std::string_view text_when_empty;
    PyObject* (*exception_type)(ProcessState&);  // borrowed, or null with an exception set
};

// Hand-over thread, attached (through make_exception). Returns a borrowed reference.
PyObject* connection_error(ProcessState&) { return PyExc_ConnectionError; }
// Hand-over thread, attached (through make_exception). Returns a borrowed reference, or null
// with an exception set.
PyObject* abort_exception_class(ProcessState& state) { return state.abort_exception_class(); }

constexpr FailureRow failure_table[] = {
    {FailureKind::connect, "Failed to connect: ", "", connection_error},
    {FailureKind::fetch, "Failed to fetch routes: ", "", connection_error},
    {FailureKind::abort, "background task aborted: ", "unknown error",
     abort_exception_class},
};

const FailureRow& row(FailureKind kind) {
    for (const FailureRow& entry : failure_table) {
        if (entry.kind == kind) return entry;
    }
    return failure_table[0];
}

}  // namespace

Failure make_failure(FailureKind kind, std::string_view text) {
    const FailureRow& entry = row(kind);
    if (text.empty()) text = entry.text_when_empty;
    std::string message;
    message.reserve(entry.prefix.size() + text.size());
    message.append(entry.prefix).append(text);
    return {kind, std::move(message)};
}

PyObject* make_exception(ProcessState& state, const Failure& failure) {
    PyObject* type = row(failure.kind).exception_type(state);
    if (type == nullptr) return nullptr;
    Ref message = Ref::steal(PyUnicode_DecodeUTF8(
        failure.message.data(), static_cast<Py_ssize_t>(failure.message.size()), "replace"));
    if (!message) return nullptr;
    return PyObject_CallOneArg(type, message.get());
}

}  // namespace quessel::py

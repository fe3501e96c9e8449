// Per-process objects, each made once on first need and kept until the process ends.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <string_view>

#include "quesselcore/runtime.hpp"

namespace quessel::py::process {

// Makes the object of `slot` once. Nothing is made under a lock held while attached: a thread
// that waits for a lock while attached can hold up the thread that owns it and needs the
// interpreter. The object is computed first and then published with a compare-and-swap; a
// thread that loses the race drops what it made (`discard`) and takes the winner's. Published
// objects are never released. Returns null, with an exception set, when `make` fails.
template <class T, class Make>
T* publish_once(std::atomic<T*>& slot, Make make, void (*discard)(T*)) {
    if (T* current = slot.load(std::memory_order_acquire)) return current;
    T* made = make();
    if (made == nullptr) return nullptr;
    T* expected = nullptr;
    if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
        return made;
    }
    discard(made);
    return expected;
}

inline void discard_object(PyObject* object) { Py_DECREF(object); }

// Attribute names used on every call, interned once.
struct Names {
    PyObject* copy_context;
    PyObject* create_future;
    PyObject* add_done_callback;
    PyObject* cancelled;
    PyObject* set_result;
    PyObject* set_exception;
    PyObject* call_soon_threadsafe;
    PyObject* context_keyword;  // the tuple ("context",)
};

// Each of these is called attached. Returns a borrowed reference that stays valid until the
// process ends, or null with an exception set.
PyObject* get_running_loop();
PyObject* contextvars_module();
PyObject* internal_error_type();
PyObject* abort_exception_class();
const Names* names();

// The background runtime, built on the first call. Returns null with the internal-failure
// exception set when it cannot be built, in that call and every later one.
// Registers the hand-over's exit hook at import: exit handlers run in reverse order of
// registration, so the hook then runs after every handler registered once quessel is imported,
// and queries made by those handlers still get their outcomes. Never raises.
void register_exit_hook_early();

Runtime* runtime();

// The runtime of this process if it was built, else null; never builds it. In a forked child
// this is not the parent's runtime, which the child abandoned.
Runtime* runtime_if_built() noexcept;

// Sets the internal-failure exception with `message` (a fixed default when empty).
void raise_internal_failure(std::string_view message);

}  // namespace quessel::py::process

// The per-process state: everything quessel makes once per process and keeps until the process
// ends, in one struct reached through one accessor.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "attach_gate.hpp"
#include "quesselcore/runtime.hpp"

namespace quessel::py {

class OutcomeQueue;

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
    PyObject* context_keyword;  // the tuple ("context",), keyword names of a vectorcall
};

// The size that keeps members written by different threads out of each other's cache lines.
inline constexpr std::size_t cache_line = 64;

// Made once, never destroyed: pool threads may still use it while the process exits, when
// static destructors run.
struct ProcessState {
    // The Python objects, each made on first need, attached, on any thread that attaches.
    // Each returns a borrowed reference that stays valid until the process ends, or null with
    // an exception set.
    PyObject* get_running_loop();        // asyncio.get_running_loop
    PyObject* contextvars_module();      // copy_context is looked up on it at each call
    PyObject* internal_error_type();     // quessel.InternalError, a direct BaseException
    PyObject* abort_exception_class();   // BackgroundTaskAborted, a direct Exception
    const Names* names();

    // Caller's thread, attached. The background runtime, built on the first call, after the
    // exit hook is registered (if the import could not). Returns null with the
    // internal-failure exception set when it cannot be built, in that call and every later one.
    Runtime* runtime();
    // Any thread. The runtime of this process if it was built, else null; never builds it. In
    // a forked child this is not the parent's runtime, which the child abandoned.
    Runtime* runtime_if_built() noexcept { return runtime_.load(std::memory_order_acquire); }

    // Worker thread, not attached. The hand-over queue, made on first use; null when there is
    // no memory for it.
    OutcomeQueue* outcome_queue() noexcept;

    // Attached, on the importing thread or the first caller's. Registers the exit hook of
    // `gate` once per process. Returns -1 with an exception set.
    int ensure_exit_hook();

    // In a forked child, inside fork(), before the child runs anything else: the one reset of
    // this state there. Takes no lock and allocates nothing.
    void forget_parent_in_forked_child() noexcept;

    // The types of the done callback and the completer (loop_callbacks.cpp makes them).
    std::atomic<PyObject*> done_callback_type{nullptr};
    std::atomic<PyObject*> completer_type{nullptr};

    // Pool threads attach through it; the exit hook closes it. Written on every hand-over: on a
    // cache line of its own, away from the objects that every call reads.
    alignas(cache_line) AttachGate gate;

private:
    alignas(cache_line) std::atomic<PyObject*> running_loop_function_{nullptr};
    std::atomic<PyObject*> contextvars_{nullptr};
    std::atomic<PyObject*> internal_error_{nullptr};
    std::atomic<PyObject*> abort_class_{nullptr};
    std::atomic<Names*> names_{nullptr};
    // Made on first use; a forked child abandons its parent's and makes its own.
    std::atomic<OutcomeQueue*> outcome_queue_{nullptr};

    // The runtime, published once built. PyMutex detaches a waiting thread, so a build in
    // progress cannot deadlock with another thread that needs the interpreter.
    std::atomic<Runtime*> runtime_{nullptr};
    PyMutex runtime_lock_{};                  // serialises the build and the hook's registration
    const std::string* build_failure_ = nullptr;  // guarded by runtime_lock_; kept for good
    bool exit_hook_registered_ = false;          // guarded by runtime_lock_
    // Guarded by runtime_lock_. Handlers registered with pthread_atfork are inherited: a child
    // never registers again.
    bool fork_handler_registered_ = false;
};

// Any thread. The one per-process state.
ProcessState& process_state() noexcept;

// Attached. Sets the internal-failure exception with `message` (a fixed default when empty).
void raise_internal_failure(std::string_view message);

}  // namespace quessel::py

// The per-process state: everything quessel makes once per process and keeps until the process
// ends, in one object reached through one accessor.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "attach_gate.hpp"
#include "made_once.hpp"
#include "query.hpp"
#include "quesselcore/runtime.hpp"

namespace quessel::py {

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
// static destructors run. Each object is made on first need in a MadeOnce cell.
class ProcessState {
public:
    // The Python objects, each made on first need, attached, on any thread that attaches.
    // Each returns a borrowed reference that stays valid until the process ends, or null with
    // an exception set (a RuntimeError when the make calls back for its own object).
    PyObject* get_running_loop();       // asyncio.get_running_loop
    PyObject* contextvars_module();     // copy_context is looked up on it at each call
    PyObject* internal_error_type();    // quessel.InternalError, a direct BaseException
    PyObject* abort_exception_class();  // BackgroundTaskAborted, a direct Exception
    const Names* names();
    // The types of the done callback and the completer, made from `spec` on the first call
    // (loop_callbacks.cpp has the specs); caller's or hand-over thread, attached.
    PyTypeObject* done_callback_type(PyType_Spec& spec);
    PyTypeObject* completer_type(PyType_Spec& spec);

    // Caller's thread, attached. The background runtime, built on the first call, after the
    // exit hook is registered (if the import could not). Returns null with the
    // internal-failure exception set when it cannot be built, in that call and every later one.
    Runtime* runtime();
    // Any thread. The runtime of this process if it was built, else null; never builds it. In
    // a forked child this is not the parent's runtime, which the child abandoned.
    Runtime* runtime_if_built() noexcept { return runtime_.made(); }

    // Any thread. The hand-over's queue, made with the state (it allocates nothing).
    HandOverQueue& hand_over_queue() noexcept { return queue_; }

    // Any thread. Pool threads attach through it; the exit hook closes it.
    AttachGate& gate() noexcept { return gate_; }

    // Attached, on the importing thread or the first caller's. Registers the exit hook of
    // the gate once per process. Returns -1 with an exception set.
    int ensure_exit_hook();

    // In a forked child, inside fork(), before the child runs anything else: the one reset of
    // this state there. Takes no lock and allocates nothing.
    void forget_parent_in_forked_child() noexcept;

private:
    friend ProcessState& process_state() noexcept;
    ProcessState() = default;

    // Caller's thread, attached, inside the runtime's cell; touches no Python object.
    Runtime* build_runtime();

    // Written on every hand-over: on a cache line of its own, away from the cells that every
    // call reads.
    alignas(cache_line) AttachGate gate_;
    // Written on every outcome, by workers and the drainer.
    alignas(cache_line) HandOverQueue queue_;

    // Every cell is reset in a forked child (forget_parent_in_forked_child): a new one is
    // added there too.
    alignas(cache_line) MadeOnce<PyObject> running_loop_function_{AfterFailure::make_again};
    MadeOnce<PyObject> contextvars_{AfterFailure::make_again};
    MadeOnce<Names> names_{AfterFailure::make_again};
    MadeOnce<PyObject> done_callback_type_{AfterFailure::make_again};
    MadeOnce<PyObject> completer_type_{AfterFailure::make_again};
    MadeOnce<PyObject> internal_error_{AfterFailure::make_again};
    MadeOnce<PyObject> abort_class_{AfterFailure::make_again};
    MadeOnce<PyObject> exit_hook_{AfterFailure::make_again};  // the hook registered with atexit
    // Likewise; a build that failed stays failed, in a forked child too.
    MadeOnce<Runtime> runtime_{AfterFailure::stays_failed};
    // Why the build failed: written by the failing build before its cell publishes the
    // failure, and only read after; never freed.
    std::atomic<const std::string*> build_failure_{nullptr};
    // Whether the handler for forked children could be registered (once, when the state is
    // made): a runtime is built only with it. Written before the state is published.
    bool forks_handled_ = false;
};

// Any thread. The one per-process state.
ProcessState& process_state() noexcept;

// Caller's or importing thread, attached. Sets the internal-failure exception with `message` (a
// fixed default when empty); when that type cannot be made, the exception of that failure.
void raise_internal_failure(std::string_view message);

}  // namespace quessel::py

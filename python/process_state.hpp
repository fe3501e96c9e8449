// The per-process state: everything quessel makes once per process and keeps until the process
// ends, in one object that the entries take once and pass down. Also the two tools it is made
// of: MadeOnce, the one way to make a per-process object once, and the attach gate, through
// which pool threads take their turn at the interpreter and which the exit hook closes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <thread>

#include "query.hpp"
#include "quesselcore/runtime.hpp"

namespace quessel::py {

// ---- MadeOnce: one object made once, on first need, on whichever thread needs it first

// What a failed make leaves behind, chosen per cell: a Python object's make fails with the
// caller's own exception (an interrupted import, no memory), which the next caller may well
// not meet, so it makes again; the runtime's failure is final for the process, and later calls
// fail with it without building again.
enum class AfterFailure {
    make_again,
    stays_failed,
};

// Why `MadeOnce::get` has no object to give.
enum class NotMade {
    failed,     // the make failed: in this call, or (stays_failed) in an earlier one
    reentered,  // the calling thread is inside this cell's own make
};

// One object made once per process and never destroyed; after that, a reader pays one acquire
// load. Concurrent first callers wait for one another: one makes, the others take its object
// (after a failure that does not stay, the next of them makes). The wait is a PyMutex, which
// detaches a waiting thread that is attached, so a make that needs the interpreter (an import)
// cannot deadlock with a thread waiting here; a thread that is not attached waits without
// touching the interpreter, and its make must not touch it either.
//
// A make that comes back to its own cell on its own thread (an import whose Python code calls
// back into quessel) would wait for itself for ever: that inner call gets NotMade::reentered
// at once instead, and the outer make goes on.
//
// Every word that another thread reads is an atomic, and the object or the failure is
// published with release: the lock only keeps makers apart, so the ordering stands on its own.
template <class T>
class MadeOnce {
public:
    explicit constexpr MadeOnce(AfterFailure after_failure) noexcept
        : after_failure_(after_failure) {}
    MadeOnce(const MadeOnce&) = delete;
    MadeOnce& operator=(const MadeOnce&) = delete;

    // Any thread. The object if it was made, else null; never makes it.
    T* made() const noexcept { return object_.load(std::memory_order_acquire); }

    // Calling thread, attached or not as `make` needs. The object, made first by `make` (a
    // T*, null when it fails) when none was made yet. `make` runs on this thread with the
    // cell locked; a C++ exception from it leaves the cell as it was and goes on to the caller.
    template <class Make>
    std::expected<T*, NotMade> get(Make&& make) {
        if (T* object = made()) return object;
        return make_or_wait(make);
    }

    // In a forked child, inside fork(): only atomics and plain words, no lock, no allocation.
    // A maker that stayed behind in the parent never unlocks: the lock and the maker are
    // cleared, unless the maker is the forking thread itself, which goes on with its make in
    // the child and unlocks as usual. The object is kept.
    void forget_makers_in_forked_child() noexcept {
        if (maker_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
        maker_.store(std::thread::id(), std::memory_order_relaxed);
        lock_ = PyMutex{};
    }
    // The same, and the object is abandoned (returned, never destroyed) so that the child
    // makes its own; a failure that stays, stays.
    T* abandon_in_forked_child() noexcept {
        forget_makers_in_forked_child();
        return object_.exchange(nullptr, std::memory_order_acq_rel);
    }

private:
    class Locked {
    public:
        explicit Locked(MadeOnce& cell) noexcept : cell_(cell) { PyMutex_Lock(&cell_.lock_); }
        ~Locked() {
            cell_.maker_.store(std::thread::id(), std::memory_order_relaxed);
            PyMutex_Unlock(&cell_.lock_);
        }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        MadeOnce& cell_;
    };

    template <class Make>
    std::expected<T*, NotMade> make_or_wait(Make& make) {
        const std::thread::id self = std::this_thread::get_id();
        // Only this thread ever stores its own id, so a relaxed load that finds it is exact.
        if (maker_.load(std::memory_order_relaxed) == self)
            return std::unexpected(NotMade::reentered);
        if (failed_.load(std::memory_order_acquire)) return std::unexpected(NotMade::failed);
        Locked locked(*this);
        if (T* object = made()) return object;
        if (failed_.load(std::memory_order_acquire)) return std::unexpected(NotMade::failed);
        maker_.store(self, std::memory_order_relaxed);
        T* object = make();
        if (object == nullptr) {
            if (after_failure_ == AfterFailure::stays_failed)
                failed_.store(true, std::memory_order_release);
            return std::unexpected(NotMade::failed);
        }
        object_.store(object, std::memory_order_release);
        return object;
    }

    static_assert(std::atomic<std::thread::id>::is_always_lock_free,
                  "the reset in a forked child takes no lock");

    std::atomic<T*> object_{nullptr};
    std::atomic<bool> failed_{false};     // for good; stays_failed only
    std::atomic<std::thread::id> maker_;  // the thread inside `make`, if one is
    PyMutex lock_{};                      // held by the one thread that looks or makes
    const AfterFailure after_failure_;
};

// ---- The attach gate: pool threads, which the interpreter does not know, attach through it for
// short stretches of work, and the exit hook closes it before the interpreter finalises.

// How long one attachment goes on before it lets the loop thread (and anyone else) have the
// interpreter: a step that makes strings or hands outcomes over checks the clock against it.
// 1 ms keeps a loop's worst wait for the background near one tick of a 1 ms timer, while the
// pause between two stretches (some 0.2 ms as slept) stays a fifth of the time or less.
inline constexpr auto attached_stretch = std::chrono::milliseconds(1);

// How long a thread stays detached between two stretches, so that a waiting loop thread wakes
// and takes the interpreter (a release taken straight back usually keeps it). 100 us: a
// shorter pause let the loop wait about as long as a plain release, a longer one did no better
// and cost more time. The reason is in docs/design.md ("Threads"), the measurements in
// docs/performance.md.
inline constexpr auto pause_between_steps = std::chrono::microseconds(100);

// The exit handshake. Once the interpreter finalises, a thread that attaches, or that waits to
// attach, may find its thread state freed under it and crash the process; Py_IsFinalizing()
// alone narrows that window but cannot close it. So the exit hook, run by the interpreter
// before it finalises (atexit), sets `closing_` and waits, detached, until no thread is
// attached through the gate or on its way to attaching. A thread counts itself in `active_`
// before it looks at `closing_` (both sequentially consistent), so either it sees `closing_`
// and keeps away, or the hook sees it and waits for it to detach for good.
class AttachGate {
public:
    // Pool thread, detached before and after. Runs `step` attached, again after each pause
    // (pause_between_steps) in which others may take the interpreter, while it returns true.
    // Returns false when the interpreter is closing (the step is then not run again, or not at
    // all), true otherwise.
    // `between`, when given, runs detached after each pause, before the thread attaches again:
    // a drainer waits there for more work without giving up its thread state.
    bool run_attached(bool (*step)(void*), void* context,
                      void (*between)(void*) = nullptr) noexcept;
    template <class Step>
    bool run_attached(Step& step) noexcept {
        return run_attached([](void* s) { return (*static_cast<Step*>(s))(); }, &step);
    }
    template <class Step, class Between>
    bool run_attached(Step& step, Between& between) noexcept {
        struct Both {
            Step& step;
            Between& between;
        } both{step, between};
        return run_attached([](void* b) { return static_cast<Both*>(b)->step(); }, &both,
                            [](void* b) { static_cast<Both*>(b)->between(); });
    }

    // Any thread. Whether the interpreter's lock was on when the last stretch through the gate
    // ended (on until one has, the safe side): asked at run time, since a free-threaded
    // interpreter turns it on with PYTHON_GIL=1 or when it imports a module that needs it.
    bool lock_on() const noexcept { return lock_on_.load(std::memory_order_relaxed); }

    // Any thread. True once the exit hook ran: a step that delivers many items looks between two.
    bool closing() const noexcept { return closing_.load(); }

    // In a forked child, inside fork(): the threads counted in `active_` stayed behind in the
    // parent, so the exit hook must not wait for them. `closing_` is kept: a child forked while
    // the interpreter exits is exiting as well.
    void forget_threads_in_forked_child() noexcept { active_.store(0); }

    // Attached, on the importing thread or the first caller's. Registers the exit hook with
    // atexit; exit handlers run in reverse order of registration, so the hook runs after every
    // handler registered later. Returns a new reference to the hook, or null with an exception
    // set.
    PyObject* register_exit_hook();

private:
    // Exit thread (the one that finalises), attached; called by atexit. Closes the gate and
    // waits, detached, until no thread is attached through it.
    static PyObject* exit_hook(PyObject* self, PyObject* unused) noexcept;

    // Both sequentially consistent: the handshake above needs the total order.
    std::atomic<bool> closing_{false};
    std::atomic<int> active_{0};  // threads attached through the gate or on their way to it
    // When the last stretch through the gate ended (steady clock ticks): a thread that comes
    // to the gate afresh (a new drainer) pauses too, so that no two stretches follow each
    // other without a pause, whichever thread runs them.
    std::atomic<std::chrono::steady_clock::rep> last_stretch_end_{0};
    std::atomic<bool> lock_on_{true};
};

// ---- The per-process state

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

// The size that keeps members written by different threads out of each other's cache lines:
// 64 bytes on x86-64 and on the arm64 cores the wheels are built for.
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
    // (handover.cpp has the specs); caller's or hand-over thread, attached.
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

    // Caller's or importing thread, attached. Sets the internal-failure exception with
    // `message` (a fixed default when empty); when that type cannot be made, the exception of
    // that failure.
    void raise_internal_failure(std::string_view message);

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

// Any thread. The one per-process state, made on its first use (the first import, as a rule).
// Only the entries take it here: the exec steps, fetch_routes, the completer (which the loop
// calls, and which has no state of its own) and the handler for forked children; everything
// below them is handed it.
ProcessState& process_state() noexcept;

}  // namespace quessel::py

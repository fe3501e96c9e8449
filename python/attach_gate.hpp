// The attach gate: pool threads, which the interpreter does not know, attach through it for
// short steps of work, and the exit hook closes it before the interpreter finalises.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>

namespace quessel::py {

// How long one attachment goes on before it lets the loop thread (and anyone else) have the
// interpreter: a step that makes strings or hands outcomes over checks the clock against it.
inline constexpr auto attached_stretch = std::chrono::milliseconds(1);

// How long a thread stays detached between two stretches, so that a waiting loop thread wakes
// and takes the interpreter (a release taken straight back usually keeps it). The reason is in
// docs/design.md ("Threads"), the measurements that chose 100 us in docs/performance.md.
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

}  // namespace quessel::py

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

// How long a thread stays detached between two stretches to let a waiting thread in. The
// interpreter's lock goes to a waiting thread only once that thread has woken,
// and a release that the same thread takes straight back (a mere yield) usually keeps it: the
// loop thread then waits out the switch interval (5 ms) before it forces a hand-over. Measured
// with a 1 ms ticker on the loop while 64 MiB replies were made into strings (median of 7, a
// loaded 8-core machine): worst lateness 10.7 ms with a yield, 10.3 ms with a 20 us pause,
// 8.7 ms with 100 us, 11.4 ms with 200 us; at 16 MiB 12.4 ms with a yield, 3.8 to 4.4 ms with a
// pause.
inline constexpr auto pause_between_steps = std::chrono::microseconds(100);

// The pause helps only a thread that waits for the interpreter, and costs the stretches' own
// work up to a fifth of its time (a 100 us sleep takes about 200 us) when none does, as while
// the loop sleeps in its selector. CPython does not tell whether a thread waits, but a release
// tells it by its length: waking a waiter is a system call (a futex wake), while a release that
// wakes nobody stays in user space. Measured here (an 8-core VM): 0.25 to 1.5 us without a
// waiter, rarely up to 5; with the loop waiting, 10 to 50 us for most releases, 2 to 10 for a
// few. A release that the interpreter forced after the switch interval waits for the waiter to
// take over, so it is long too. Lengths are judged against the fastest release seen, which
// follows the machine's speed: a release this many times as long woke a waiter.
inline constexpr int waiter_release_factor = 8;
// A return to the interpreter this many times as long as the fastest release waited for
// another thread that had it (an uncontended return takes 3 to 8 times a release).
inline constexpr int waited_return_factor = 32;
// After a waiter was seen, every pause is taken for this long, whatever the releases look like:
// a loop that woke once (a ticker, a busy loop) most likely wakes again soon, and it may be
// about to wait (woken, but not yet running on a busy machine) when a release finds nobody.
inline constexpr auto pausing_after_waiter = std::chrono::milliseconds(10);

// When a thread that steps through the gate pauses between two steps.
enum class Pausing {
    // Always: its steps hand outcomes to the loop, which each wake it (call_soon_threadsafe),
    // so the loop wants the interpreter right after a step even if it does not wait yet.
    always,
    // Only while another thread waits for the interpreter, or did lately: its steps wake
    // nobody (the strings of a large list).
    for_waiters,
};

// The exit handshake. Once the interpreter finalises, a thread that attaches, or that waits to
// attach, may find its thread state freed under it and crash the process; Py_IsFinalizing()
// alone narrows that window but cannot close it. So the exit hook, run by the interpreter
// before it finalises (atexit), sets `closing_` and waits, detached, until no thread is
// attached through the gate or on its way to attaching. A thread counts itself in `active_`
// before it looks at `closing_` (both sequentially consistent), so either it sees `closing_`
// and keeps away, or the hook sees it and waits for it to detach for good.
class AttachGate {
public:
    // Pool thread, detached before and after. Runs `step` attached, again while it returns
    // true; between two runs it stays detached for pause_between_steps as `pausing` says, and
    // attaches again at once otherwise. Returns false when the interpreter is closing (the
    // step is then not run again, or not at all), true otherwise.
    bool run_attached(bool (*step)(void*), void* context, Pausing pausing) noexcept;
    template <class Step>
    bool run_attached(Step& step, Pausing pausing) noexcept {
        return run_attached([](void* s) { return (*static_cast<Step*>(s))(); }, &step, pausing);
    }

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
    using Clock = std::chrono::steady_clock;

    // Pool thread, detached, just after a release that took `released_in`. Whether another
    // thread waits for the interpreter (or did lately), so that a pause lets it in; notes a
    // waiter (for every thread's pauses, whatever its own `Pausing`).
    bool waiter_likely(Clock::duration released_in) noexcept;
    // Pool thread, just attached again after `returned_in`: notes a waiter if it had to wait.
    void note_return(Clock::duration returned_in) noexcept;
    // Any thread: every pause is taken until `pausing_after_waiter` after `now`.
    void saw_waiter(Clock::time_point now) noexcept;

    // Exit thread (the one that finalises), attached; called by atexit. Closes the gate and
    // waits, detached, until no thread is attached through it.
    static PyObject* exit_hook(PyObject* self, PyObject* unused) noexcept;

    // Both sequentially consistent: the handshake above needs the total order.
    std::atomic<bool> closing_{false};
    std::atomic<int> active_{0};  // threads attached through the gate or on their way to it
    // Hints only, in Clock ticks, any order will do. The fastest release seen, from 1 us on
    // (four times the fastest measured here, so that until a faster one is seen a release of
    // 8 us or more counts as a waiter's), and until when every pause is taken.
    std::atomic<Clock::rep> fastest_release_{
        std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(1)).count()};
    std::atomic<Clock::rep> pausing_until_{0};
};

}  // namespace quessel::py

// The hand-over: outcomes of finished tasks, turned into Python objects and scheduled on the
// caller's loop by a thread of the blocking pool, attached to the interpreter for that step.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <utility>
#include <variant>

#include "early_strings.hpp"
#include "failures.hpp"
#include "quesselcore/reply.hpp"
#include "quesselcore/runtime.hpp"

namespace quessel::py {

// The Python references a task holds for its caller: the future, the caller's loop and the
// copied context, and the strings made early of a large reply. Moved between threads that are
// not attached, so it never touches them: only the hand-over releases them, attached. Anything
// else that drops one leaks it on purpose.
class Delivery {
public:
    Delivery() noexcept = default;
    // Takes over three new references.
    Delivery(PyObject* future, PyObject* loop, PyObject* context) noexcept
        : future_(future), loop_(loop), context_(context) {}
    Delivery(Delivery&& other) noexcept
        : future_(std::exchange(other.future_, nullptr)),
          loop_(std::exchange(other.loop_, nullptr)),
          context_(std::exchange(other.context_, nullptr)),
          early_(std::move(other.early_)) {}
    // Into an empty one (references it still held would be dropped unreleased, so leaked).
    Delivery& operator=(Delivery&& other) noexcept {
        future_ = std::exchange(other.future_, nullptr);
        loop_ = std::exchange(other.loop_, nullptr);
        context_ = std::exchange(other.context_, nullptr);
        early_ = std::move(other.early_);
        return *this;
    }
    Delivery(const Delivery&) = delete;

    PyObject* future() const noexcept { return future_; }
    PyObject* loop() const noexcept { return loop_; }
    // The strings made early, if any were.
    EarlyStrings* early() const noexcept { return early_.get(); }
    // Those strings, made ready on first use by the worker; null when there is no memory.
    EarlyStrings* early(BlockingPool& pool) noexcept;

    // Called attached.
    void release() noexcept;

private:
    PyObject* future_ = nullptr;
    PyObject* loop_ = nullptr;
    PyObject* context_ = nullptr;
    std::shared_ptr<EarlyStrings> early_;
};

// The task was cancelled: there is no outcome, only references to let go of.
struct NoOutcome {};

using Outcome = std::variant<NoOutcome, RoutePrefixes, Failure>;

// Registers the exit hook that keeps hand-over threads away from the interpreter once it
// finalises. Called attached, once, before the first task starts. Returns -1 with an exception
// set.
int register_exit_hook();

// Runs `step` on this pool thread, attached to the interpreter, again after each pause in
// which others may have it, while it returns true. Returns false when the interpreter is
// closing (the step is then not run again, or not at all), true otherwise.
bool run_attached(bool (*step)(void*), void* context) noexcept;
template <class Step>
bool run_attached(Step& step) noexcept {
    return run_attached([](void* s) { return (*static_cast<Step*>(s))(); }, &step);
}

// In a forked child, inside fork(): abandons the parent's hand-over queue and forgets the
// parent's hand-over threads. Takes no lock and allocates nothing.
void forget_hand_overs_in_forked_child() noexcept;

// Queues an outcome and makes sure a pool thread serves the queue. Called by a worker thread,
// never attached.
void hand_over(BlockingPool& pool, Delivery delivery, Outcome outcome) noexcept;

}  // namespace quessel::py

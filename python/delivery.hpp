// The delivery of one outcome: the Python references a task holds for its caller, carried to
// the hand-over, which releases them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <utility>

#include "quesselcore/blocking_pool.hpp"

namespace quessel::py {

class AttachGate;
class EarlyStrings;

// The future, the caller's loop and the copied context, and the strings made early of a
// large reply. Moved between threads that are not attached, so it never touches them: only the
// hand-over releases them, attached. Anything else that drops one leaks it on purpose.
class Delivery {
public:
    Delivery() noexcept = default;
    // Caller's thread, attached. Takes over three new references.
    Delivery(PyObject* future, PyObject* loop, PyObject* context) noexcept
        : future_(future), loop_(loop), context_(context) {}
    // Any thread, attached or not: moves the three pointers, touching no reference count.
    Delivery(Delivery&& other) noexcept
        : future_(std::exchange(other.future_, nullptr)),
          loop_(std::exchange(other.loop_, nullptr)),
          context_(std::exchange(other.context_, nullptr)),
          early_strings_(std::move(other.early_strings_)) {}
    // Never assigned: assigning to one that still held references would drop them unreleased,
    // so a delivery is only ever moved into a new one.
    Delivery& operator=(Delivery&&) = delete;
    Delivery(const Delivery&) = delete;

    // Borrowed; read by the hand-over, attached (null once released, or for an empty one).
    PyObject* future() const noexcept { return future_; }
    PyObject* loop() const noexcept { return loop_; }

    // The strings made early of a large reply, if any were made.
    EarlyStrings* early_strings() const noexcept { return early_strings_.get(); }
    // Worker thread, not attached. Those strings, made on first use to be built on `pool`
    // through `gate`; null when there is no memory for them.
    EarlyStrings* start_early_strings(BlockingPool& pool, AttachGate& gate) noexcept;

    // Hand-over thread, attached. Lets go of every reference; the delivery is then empty.
    void release() noexcept;

private:
    PyObject* future_ = nullptr;
    PyObject* loop_ = nullptr;
    PyObject* context_ = nullptr;
    std::shared_ptr<EarlyStrings> early_strings_;
};

}  // namespace quessel::py

// Owning references to Python objects, and the guard that attaches a foreign thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace quessel::py {

// A strong reference, released when the owner goes away. The call site says whether it took
// over a new reference (`steal`) or made one of its own (`new_ref`). Any thread, attached:
// `new_ref`, assignment and destruction change reference counts. Borrowed parameters stay
// plain `PyObject*`.
class Ref {
public:
    Ref() noexcept = default;
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(object_); }

    // Takes over `object`, a new reference (null allowed: a failed call's result).
    [[nodiscard]] static Ref steal(PyObject* object) noexcept { return Ref(object); }
    // Makes a new reference to `object`, borrowed by the caller.
    [[nodiscard]] static Ref new_ref(PyObject* object) noexcept { return Ref(Py_XNewRef(object)); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Gives up ownership: returns the reference to the caller.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}

    PyObject* object_ = nullptr;
};

// Pool thread. Attaches the calling thread, which the interpreter may not know, for the guard's
// lifetime. Used only by the attach gate. The caller checks `Py_IsFinalizing()` first: attaching
// during finalisation hangs the thread forever, so nothing may ever wait for such a thread.
class AttachedThread {
public:
    AttachedThread() noexcept : state_(PyGILState_Ensure()) {}
    ~AttachedThread() {
        if (!abandoned_) PyGILState_Release(state_);
    }
    AttachedThread(const AttachedThread&) = delete;
    AttachedThread& operator=(const AttachedThread&) = delete;

    // Lets other threads have the interpreter between two stretches of work.
    void detach() noexcept { saved_ = PyEval_SaveThread(); }

    // Attaches again. When the interpreter began finalising meanwhile, returns false and the
    // thread stays detached for good: its thread state is left behind on purpose.
    [[nodiscard]] bool reattach() noexcept {
        if (Py_IsFinalizing()) {
            abandoned_ = true;
            return false;
        }
        PyEval_RestoreThread(saved_);
        saved_ = nullptr;
        return true;
    }

private:
    PyGILState_STATE state_;
    PyThreadState* saved_ = nullptr;
    bool abandoned_ = false;
};

}  // namespace quessel::py

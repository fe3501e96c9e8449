#include "attach_gate.hpp"

#include <thread>

#include "refs.hpp"

namespace quessel::py {
namespace {

constexpr const char gate_capsule_name[] = "quessel.attach_gate";

// How often the exit hook looks whether attached threads have gone: a stretch lasts about
// 1 ms, so 100 us adds a tenth of one to the exit, and the wait happens once per process.
constexpr auto exit_poll = std::chrono::microseconds(100);

// Counts the calling thread in `active` for its lifetime.
class CountedActive {
public:
    explicit CountedActive(std::atomic<int>& active) noexcept : active_(active) {
        active_.fetch_add(1);
    }
    ~CountedActive() { active_.fetch_sub(1); }
    CountedActive(const CountedActive&) = delete;
    CountedActive& operator=(const CountedActive&) = delete;

private:
    std::atomic<int>& active_;
};

// Attached. Whether the interpreter's lock is on now: a free-threaded interpreter turns it on
// with PYTHON_GIL=1 or when it imports a module that needs it, so this is asked at run time.
bool interpreter_lock_on() noexcept {
#ifdef Py_GIL_DISABLED
    PyObject* is_enabled = PySys_GetObject("_is_gil_enabled");  // borrowed
    if (is_enabled == nullptr) return true;
    Ref answer = Ref::steal(PyObject_CallNoArgs(is_enabled));
    if (!answer) {
        PyErr_Clear();
        return true;
    }
    return answer.get() == Py_True;
#else
    return true;
#endif
}

}  // namespace

bool AttachGate::run_attached(bool (*step)(void*), void* context, void (*between)(void*)) noexcept {
    CountedActive counted(active_);
    if (closing_.load() || Py_IsFinalizing()) return false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point ended{Clock::duration(last_stretch_end_.load())};
    if (const auto since = Clock::now() - ended; since < pause_between_steps)
        std::this_thread::sleep_for(pause_between_steps - since);
    AttachedThread attached;
    for (;;) {
        if (closing_.load()) return false;
        const bool more = step(context);
        // Without the lock nobody waits for this thread, and the pause would serve nothing.
        const bool pause = interpreter_lock_on();
        lock_on_.store(pause, std::memory_order_relaxed);
        last_stretch_end_.store(pause ? Clock::now().time_since_epoch().count() : 0);
        if (!more) return true;
        attached.detach();
        if (pause) std::this_thread::sleep_for(pause_between_steps);
        if (between != nullptr) between(context);
        // Still counted, so the exit hook is waiting for this thread and the interpreter is
        // whole: attaching again is safe, and the guard then detaches for good.
        if (!attached.reattach()) return false;
    }
}

PyObject* AttachGate::exit_hook(PyObject* self, PyObject*) noexcept {
    auto* gate = static_cast<AttachGate*>(PyCapsule_GetPointer(self, gate_capsule_name));
    if (gate == nullptr) return nullptr;
    gate->closing_.store(true);
    Py_BEGIN_ALLOW_THREADS
        while (gate->active_.load() != 0) std::this_thread::sleep_for(exit_poll);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* AttachGate::register_exit_hook() {
    static PyMethodDef exit_hook_method = {"quessel_stop_hand_overs", exit_hook, METH_NOARGS,
                                           nullptr};
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return nullptr;
    // The hook finds the gate through its `self`: the gate is never destroyed.
    Ref self = Ref::steal(PyCapsule_New(this, gate_capsule_name, nullptr));
    if (!self) return nullptr;
    Ref hook = Ref::steal(PyCFunction_New(&exit_hook_method, self.get()));
    if (!hook) return nullptr;
    Ref registered = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    return registered ? hook.release() : nullptr;
}

}  // namespace quessel::py

#include "process_state.hpp"

#include <atomic>
#include <new>
#include <thread>
#include <utility>

#include "quesselcore/platform.hpp"
#include "refs.hpp"

namespace quessel::py {

// ---- The attach gate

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

// ---- The per-process state

namespace {

// Caller's thread, attached. Returns a new reference to `module_name.attribute`, or null with
// an exception set.
PyObject* import_attribute(const char* module_name, const char* attribute) {
    Ref module = Ref::steal(PyImport_ImportModule(module_name));
    if (!module) return nullptr;
    return PyObject_GetAttrString(module.get(), attribute);
}

constexpr const char internal_error_name[] = "quessel.InternalError";
constexpr const char internal_error_doc[] =
    "quessel found its own state broken, or could not start its background runtime.\n\n"
    "Derives from BaseException directly, so that `except Exception` does not hide it.";
constexpr const char internal_error_default_message[] = "internal failure in quessel";

constexpr const char abort_class_name[] = "quessel_background.BackgroundTaskAborted";

// Each interned name with its member; the keyword tuple is made apart.
constexpr std::pair<const char*, PyObject * Names::*> interned_names[] = {
    {"copy_context", &Names::copy_context},
    {"create_future", &Names::create_future},
    {"add_done_callback", &Names::add_done_callback},
    {"cancelled", &Names::cancelled},
    {"set_result", &Names::set_result},
    {"set_exception", &Names::set_exception},
    {"call_soon_threadsafe", &Names::call_soon_threadsafe},
};

// Caller's, hand-over or loop thread, attached (whichever first needs the names). Releases
// what `names` holds (any of it may be null) and frees it.
void discard_names(Names* names) {
    for (const auto& [text, member] : interned_names) Py_XDECREF(names->*member);
    Py_XDECREF(names->context_keyword);
    delete names;
}

// Caller's, hand-over or loop thread, attached (whichever first needs them). Returns the
// names, or null with an exception set.
Names* make_names() {
    Names* names = new (std::nothrow) Names{};
    if (names == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    for (const auto& [text, member] : interned_names) {
        names->*member = PyUnicode_InternFromString(text);
        if (names->*member == nullptr) {
            discard_names(names);
            return nullptr;
        }
    }
    names->context_keyword = Py_BuildValue("(s)", "context");
    if (names->context_keyword == nullptr) {
        discard_names(names);
        return nullptr;
    }
    return names;
}

constexpr const char reentered_message[] =
    "quessel was called back while it made one of its per-process objects on this thread";

// Any thread, attached. The object of `cell`, made by `make` (which returns a new reference,
// kept for good, or null with an exception set) when none was made yet. Returns a borrowed
// reference, or null with an exception set.
template <class T, class Make>
T* python_object(MadeOnce<T>& cell, Make make) {
    auto object = cell.get(make);
    if (object) return *object;
    if (object.error() == NotMade::reentered)
        PyErr_SetString(PyExc_RuntimeError, reentered_message);
    return nullptr;
}

// The state that the handler for forked children resets, once made: the handler reaches it
// without the lock that guards the making of a function's static.
std::atomic<ProcessState*> state_in_forked_child{nullptr};

// The forking thread, in the child, inside fork(); touches no Python object. The handler
// registered with pthread_atfork.
void in_forked_child() {
    if (ProcessState* state = state_in_forked_child.load(std::memory_order_acquire))
        state->forget_parent_in_forked_child();
}

}  // namespace

// The handler for forked children is registered before any cell can be locked, so that a child
// forked while another thread makes something never waits for that thread.
ProcessState& process_state() noexcept {
    static ProcessState* const state = [] {
        // A process that cannot allocate this at its first import cannot go on: noexcept makes
        // that a plain terminate.
        // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new)
        auto* made = new ProcessState;
        state_in_forked_child.store(made, std::memory_order_release);
        made->forks_handled_ = platform::run_in_forked_children(in_forked_child);
        return made;
    }();
    return *state;
}

PyObject* ProcessState::get_running_loop() {
    return python_object(running_loop_function_,
                         [] { return import_attribute("asyncio", "get_running_loop"); });
}

PyObject* ProcessState::contextvars_module() {
    return python_object(contextvars_, [] { return PyImport_ImportModule("contextvars"); });
}

PyObject* ProcessState::internal_error_type() {
    return python_object(internal_error_, [] {
        return PyErr_NewExceptionWithDoc(internal_error_name, internal_error_doc,
                                         PyExc_BaseException, nullptr);
    });
}

PyObject* ProcessState::abort_exception_class() {
    return python_object(abort_class_, [] {
        return PyErr_NewExceptionWithDoc(abort_class_name, nullptr, nullptr, nullptr);
    });
}

const Names* ProcessState::names() { return python_object(names_, make_names); }

PyTypeObject* ProcessState::done_callback_type(PyType_Spec& spec) {
    return reinterpret_cast<PyTypeObject*>(
        python_object(done_callback_type_, [&spec] { return PyType_FromSpec(&spec); }));
}

PyTypeObject* ProcessState::completer_type(PyType_Spec& spec) {
    return reinterpret_cast<PyTypeObject*>(
        python_object(completer_type_, [&spec] { return PyType_FromSpec(&spec); }));
}

// The forking thread, in the child, inside fork(). Why the child abandons the parent's runtime
// and queue and keeps the made Python objects: docs/design.md, "What lives how long". It only
// resets atomics and plain words, and closes the child's copies of the runtime's descriptors.
void ProcessState::forget_parent_in_forked_child() noexcept {
    if (Runtime* abandoned = runtime_.abandon_in_forked_child())
        abandoned->close_descriptors_in_forked_child();
    queue_.forget_in_forked_child();
    for (MadeOnce<PyObject>* cell :
         {&running_loop_function_, &contextvars_, &done_callback_type_, &completer_type_,
          &internal_error_, &abort_class_, &exit_hook_})
        cell->forget_makers_in_forked_child();
    names_.forget_makers_in_forked_child();
    gate_.forget_threads_in_forked_child();
}

int ProcessState::ensure_exit_hook() {
    return python_object(exit_hook_, [this] { return gate_.register_exit_hook(); }) ? 0 : -1;
}

Runtime* ProcessState::runtime() {
    if (Runtime* built = runtime_.made()) return built;
    // Before any task can hand anything over, if the import could not.
    if (ensure_exit_hook() < 0) return nullptr;
    auto built = runtime_.get([this] { return build_runtime(); });
    if (built) return *built;
    if (built.error() == NotMade::reentered) {
        PyErr_SetString(PyExc_RuntimeError, reentered_message);
        return nullptr;
    }
    raise_internal_failure(*build_failure_.load(std::memory_order_acquire));
    return nullptr;
}

Runtime* ProcessState::build_runtime() {
    auto fail = [this](std::string message) -> Runtime* {
        build_failure_.store(new std::string(std::move(message)), std::memory_order_release);
        return nullptr;
    };
    if (!forks_handled_)
        return fail("building the runtime: cannot register the handler for forked children");
    auto workers = worker_count_from_environment();
    if (!workers) return fail(std::move(workers.error()));
    auto started = Runtime::start(*workers);
    if (!started) return fail(std::move(started.error()));
    return *started;
}

void ProcessState::raise_internal_failure(std::string_view message) {
    PyObject* type = internal_error_type();
    if (type == nullptr) return;
    if (message.empty()) message = internal_error_default_message;
    Ref text = Ref::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) return;
    PyErr_SetObject(type, text.get());
}

}  // namespace quessel::py

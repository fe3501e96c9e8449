#include "process_state.hpp"

#include <atomic>
#include <new>
#include <utility>

#include "quesselcore/platform.hpp"
#include "refs.hpp"

namespace quessel::py {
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

void raise_internal_failure(std::string_view message) {
    PyObject* type = process_state().internal_error_type();
    if (type == nullptr) return;
    if (message.empty()) message = internal_error_default_message;
    Ref text = Ref::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) return;
    PyErr_SetObject(type, text.get());
}

}  // namespace quessel::py

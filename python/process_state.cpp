#include "process_state.hpp"

#include <iterator>
#include <new>
#include <utility>

#include "outcome_queue.hpp"
#include "quesselcore/platform.hpp"
#include "refs.hpp"

namespace quessel::py {
namespace {

class MutexLock {
public:
    explicit MutexLock(PyMutex& mutex) : mutex_(mutex) { PyMutex_Lock(&mutex_); }
    ~MutexLock() { PyMutex_Unlock(&mutex_); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    PyMutex& mutex_;
};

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
constexpr std::pair<const char*, PyObject* Names::*> interned_names[] = {
    {"copy_context", &Names::copy_context},
    {"create_future", &Names::create_future},
    {"add_done_callback", &Names::add_done_callback},
    {"cancelled", &Names::cancelled},
    {"set_result", &Names::set_result},
    {"set_exception", &Names::set_exception},
    {"call_soon_threadsafe", &Names::call_soon_threadsafe},
};

void discard_names(Names* names) {
    for (const auto& [text, member] : interned_names) Py_XDECREF(names->*member);
    Py_XDECREF(names->context_keyword);
    delete names;
}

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

// The handler for forked children, registered with pthread_atfork before the first runtime.
void in_forked_child() { process_state().forget_parent_in_forked_child(); }

}  // namespace

ProcessState& process_state() noexcept {
    static ProcessState* const state = new ProcessState;
    return *state;
}

PyObject* ProcessState::get_running_loop() {
    return publish_once(
        running_loop_function_, [] { return import_attribute("asyncio", "get_running_loop"); },
        discard_object);
}

PyObject* ProcessState::contextvars_module() {
    return publish_once(
        contextvars_, [] { return PyImport_ImportModule("contextvars"); }, discard_object);
}

PyObject* ProcessState::internal_error_type() {
    return publish_once(
        internal_error_,
        [] {
            return PyErr_NewExceptionWithDoc(internal_error_name, internal_error_doc,
                                             PyExc_BaseException, nullptr);
        },
        discard_object);
}

PyObject* ProcessState::abort_exception_class() {
    return publish_once(
        abort_class_,
        [] { return PyErr_NewExceptionWithDoc(abort_class_name, nullptr, nullptr, nullptr); },
        discard_object);
}

const Names* ProcessState::names() { return publish_once(names_, make_names, discard_names); }

OutcomeQueue* ProcessState::outcome_queue() noexcept {
    if (OutcomeQueue* current = outcome_queue_.load(std::memory_order_acquire)) return current;
    OutcomeQueue* made = nullptr;
    try {
        made = new OutcomeQueue;
    } catch (...) {
        return nullptr;
    }
    OutcomeQueue* expected = nullptr;
    if (outcome_queue_.compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
        return made;
    }
    delete made;
    return expected;
}

// After fork() only the forking thread exists in the child: the runtime's threads stayed
// behind, and a lock one of them held at the fork (a worker's queue, the blocking pool, the
// hand-over queue, the runtime lock) stays locked for good. So the child forgets everything of
// the parent's that belongs to the runtime or to its threads, abandoning it (leaked:
// destroying it would take those locks; the queued outcomes are for futures that stay pending
// here), and its first call makes a runtime of its own. A build that failed stays failed: the
// failure is final for the process. The cached Python objects are kept: the child runs the
// same interpreter. It only resets atomics and plain words, and closes the child's copies of
// the runtime's descriptors.
void ProcessState::forget_parent_in_forked_child() noexcept {
    if (Runtime* abandoned = runtime_.exchange(nullptr))
        abandoned->close_descriptors_in_forked_child();
    runtime_lock_ = PyMutex{};
    outcome_queue_.store(nullptr);
    gate.forget_threads_in_forked_child();
}

int ProcessState::ensure_exit_hook() {
    MutexLock lock(runtime_lock_);
    if (exit_hook_registered_) return 0;
    if (gate.register_exit_hook() < 0) return -1;
    exit_hook_registered_ = true;
    return 0;
}

Runtime* ProcessState::runtime() {
    if (Runtime* built = runtime_.load(std::memory_order_acquire)) return built;
    // Before any task can hand anything over, if the import could not.
    if (ensure_exit_hook() < 0) return nullptr;

    Runtime* built = nullptr;
    std::string failure;
    {
        MutexLock lock(runtime_lock_);
        built = runtime_.load(std::memory_order_acquire);
        if (built == nullptr && build_failure_ == nullptr && !fork_handler_registered_) {
            // Before any runtime exists that a child would have to forget.
            if (!platform::run_in_forked_children(in_forked_child)) {
                build_failure_ = new std::string(
                    "building the runtime: cannot register the handler for forked children");
            } else {
                fork_handler_registered_ = true;
            }
        }
        if (built == nullptr && build_failure_ == nullptr) {
            auto workers = worker_count_from_environment();
            auto started = workers ? Runtime::start(*workers)
                                   : std::expected<Runtime*, std::string>(
                                         std::unexpect, std::move(workers.error()));
            if (started) {
                built = *started;
                runtime_.store(built, std::memory_order_release);
            } else {
                build_failure_ = new std::string(std::move(started.error()));
            }
        }
        if (built == nullptr) failure = *build_failure_;
    }
    if (built == nullptr) raise_internal_failure(failure);
    return built;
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

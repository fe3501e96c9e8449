#include "process_state.hpp"

#include <atomic>
#include <iterator>
#include <new>
#include <string>

#include "handover.hpp"
#include "quesselcore/platform.hpp"
#include "refs.hpp"

namespace quessel::py::process {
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

// asyncio.get_running_loop, looked up once; called on every fetch_routes.
std::atomic<PyObject*> running_loop_function{nullptr};
// The contextvars module; copy_context is looked up on it at each call.
std::atomic<PyObject*> contextvars{nullptr};
// The internal-failure exception type (a direct subclass of BaseException).
std::atomic<PyObject*> internal_error{nullptr};
// The abort exception class of the background module (a direct subclass of Exception).
std::atomic<PyObject*> abort_class{nullptr};
// Interned attribute names.
std::atomic<Names*> interned{nullptr};

// The runtime: published once built. `runtime_lock` serialises the build, so that concurrent
// first calls share one runtime; a failed build leaves its message in `build_failure` for good.
// PyMutex detaches a waiting thread, so a build in progress cannot deadlock with the
// interpreter lock.
std::atomic<Runtime*> runtime_slot{nullptr};
PyMutex runtime_lock{};
const std::string* build_failure = nullptr;
bool exit_hook_registered = false;
// Handlers registered with pthread_atfork are inherited: a child never registers again.
bool fork_handler_registered = false;

constexpr const char internal_error_name[] = "quessel.InternalError";
constexpr const char internal_error_doc[] =
    "quessel found its own state broken, or could not start its background runtime.\n\n"
    "Derives from BaseException directly, so that `except Exception` does not hide it.";
constexpr const char internal_error_default_message[] = "internal failure in quessel";

constexpr const char abort_class_name[] = "quessel_background.BackgroundTaskAborted";

Names* make_names() {
    const char* texts[] = {"copy_context",  "create_future", "add_done_callback",
                           "cancelled",     "set_result",    "set_exception",
                           "call_soon_threadsafe"};
    PyObject* made[std::size(texts)] = {};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        made[i] = PyUnicode_InternFromString(texts[i]);
        if (made[i] == nullptr) {
            for (PyObject* name : made) Py_XDECREF(name);
            return nullptr;
        }
    }
    PyObject* context_keyword = Py_BuildValue("(s)", "context");
    if (context_keyword == nullptr) {
        for (PyObject* name : made) Py_DECREF(name);
        return nullptr;
    }
    Names* names = new (std::nothrow) Names{made[0], made[1], made[2], made[3],
                                            made[4], made[5], made[6], context_keyword};
    if (names == nullptr) {
        for (PyObject* name : made) Py_DECREF(name);
        Py_DECREF(context_keyword);
        PyErr_NoMemory();
    }
    return names;
}

void discard_names(Names* names) {
    for (PyObject* name : {names->copy_context, names->create_future, names->add_done_callback,
                           names->cancelled, names->set_result, names->set_exception,
                           names->call_soon_threadsafe, names->context_keyword}) {
        Py_DECREF(name);
    }
    delete names;
}

// After fork() only the forking thread exists in the child: the runtime's threads stayed
// behind, and a lock one of them held at the fork (a worker's queue, the blocking pool, the
// hand-over queue, the runtime lock) stays locked for good. So the child forgets everything of the parent's that belongs
// to the runtime or to its threads, abandoning it (leaked: destroying it would take those
// locks), and its first call makes a runtime of its own. A build that failed stays failed:
// the failure is final for the process. The cached Python objects are kept: the child runs
// the same interpreter. Runs inside fork(), before the child runs anything else: it only
// resets atomics and plain words, and closes the child's copies of the runtime's descriptors.
void reset_in_forked_child() {
    if (Runtime* abandoned = runtime_slot.exchange(nullptr))
        abandoned->close_descriptors_in_forked_child();
    runtime_lock = PyMutex{};
    forget_hand_overs_in_forked_child();
}

}  // namespace

PyObject* get_running_loop() {
    return publish_once(
        running_loop_function, [] { return import_attribute("asyncio", "get_running_loop"); },
        discard_object);
}

PyObject* contextvars_module() {
    return publish_once(
        contextvars, [] { return PyImport_ImportModule("contextvars"); }, discard_object);
}

PyObject* internal_error_type() {
    return publish_once(
        internal_error,
        [] {
            return PyErr_NewExceptionWithDoc(internal_error_name, internal_error_doc,
                                             PyExc_BaseException, nullptr);
        },
        discard_object);
}

PyObject* abort_exception_class() {
    return publish_once(
        abort_class,
        [] { return PyErr_NewExceptionWithDoc(abort_class_name, nullptr, nullptr, nullptr); },
        discard_object);
}

const Names* names() { return publish_once(interned, make_names, discard_names); }

void raise_internal_failure(std::string_view message) {
    PyObject* type = internal_error_type();
    if (type == nullptr) return;
    if (message.empty()) message = internal_error_default_message;
    Ref text = Ref::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) return;
    PyErr_SetObject(type, text.get());
}

void register_exit_hook_early() {
    MutexLock lock(runtime_lock);
    if (exit_hook_registered) return;
    if (register_exit_hook() < 0) {
        PyErr_Clear();  // the first call tries again, and fails there if it must
        return;
    }
    exit_hook_registered = true;
}

Runtime* runtime() {
    if (Runtime* built = runtime_slot.load(std::memory_order_acquire)) return built;

    Runtime* built = nullptr;
    std::string failure;
    {
        MutexLock lock(runtime_lock);
        built = runtime_slot.load(std::memory_order_acquire);
        if (built == nullptr && build_failure == nullptr && !exit_hook_registered) {
            // Before any task can hand anything over, if the import could not.
            if (register_exit_hook() < 0) return nullptr;
            exit_hook_registered = true;
        }
        if (built == nullptr && build_failure == nullptr && !fork_handler_registered) {
            // Before any runtime exists that a child would have to forget.
            if (!platform::run_in_forked_children(reset_in_forked_child)) {
                build_failure = new std::string(
                    "building the runtime: cannot register the handler for forked children");
            } else {
                fork_handler_registered = true;
            }
        }
        if (built == nullptr && build_failure == nullptr) {
            auto workers = worker_count_from_environment();
            auto started = workers ? Runtime::start(*workers)
                                   : std::expected<Runtime*, std::string>(
                                         std::unexpect, std::move(workers.error()));
            if (started) {
                built = *started;
                runtime_slot.store(built, std::memory_order_release);
            } else {
                build_failure = new std::string(std::move(started.error()));
            }
        }
        if (built == nullptr) failure = *build_failure;
    }
    if (built == nullptr) raise_internal_failure(failure);
    return built;
}

Runtime* runtime_if_built() noexcept { return runtime_slot.load(std::memory_order_acquire); }

}  // namespace quessel::py::process

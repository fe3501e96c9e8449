#include "loop_callbacks.hpp"

#include <cstddef>
#include <new>

#include "process_state.hpp"
#include "refs.hpp"

namespace quessel::py {
namespace {

// The head every instance starts with: the object header and its vectorcall entry.
struct CallableHead {
    PyObject_HEAD
    vectorcallfunc vectorcall;
};

struct DoneCallbackObject {
    CallableHead head;
    // Guarded by the object's critical section; null once the signal was sent.
    std::shared_ptr<Query> query;
    ProcessState* state;  // the process's, never destroyed
};

// Without state, as the completer is specified: it reaches the per-process names through the
// one accessor.
struct CompleterObject {
    CallableHead head;
};

PyMemberDef callable_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(CallableHead, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Loop thread, attached. Returns 0, or -1 with a TypeError set when the call is not
// `name(arguments...)` by position.
int expect_positional(const char* name, Py_ssize_t expected, std::size_t nargsf,
                      PyObject* kwnames) {
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    if (given == expected && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0)) return 0;
    PyErr_Format(PyExc_TypeError, "%s takes exactly %zd positional argument%s (%zd given)", name,
                 expected, expected == 1 ? "" : "s", given);
    return -1;
}

// Loop thread, attached. Returns 1 if `future.cancelled()` is true, 0 if false, -1 with an
// exception set.
int is_cancelled(ProcessState& state, PyObject* future) {
    const Names* names = state.names();
    if (names == nullptr) return -1;
    Ref result = Ref::steal(PyObject_CallMethodNoArgs(future, names->cancelled));
    if (!result) return -1;
    return PyObject_IsTrue(result.get());
}

// Loop thread, attached (any thread that runs the future's callbacks, in free threading).
PyObject* done_callback_call(PyObject* self, PyObject* const* args, std::size_t nargsf,
                             PyObject* kwnames) noexcept {
    if (expect_positional("done callback", 1, nargsf, kwnames) < 0) return nullptr;
    auto* callback = reinterpret_cast<DoneCallbackObject*>(self);
    int cancelled = is_cancelled(*callback->state, args[0]);
    if (cancelled < 0) {
        // Nobody can receive this exception: print it and take the future as not cancelled.
        PyErr_PrintEx(1);
        cancelled = 0;
    }
    if (cancelled) {
        std::shared_ptr<Query> query;
        // Exclusive access to the sending end, so the signal goes at most once even when two
        // threads call in at the same time (possible without the interpreter lock).
        Py_BEGIN_CRITICAL_SECTION(self);
        query = std::move(callback->query);
        Py_END_CRITICAL_SECTION();
        if (query) {
            try {
                send_cancel(std::move(query), callback->state->runtime_if_built());
            } catch (...) {
                // Out of memory for the request: the task runs to its end and the hand-over
                // finds the future cancelled, which is just as correct, only later.
            }
        }
    }
    Py_RETURN_NONE;
}

// Loop thread, attached.
PyObject* completer_call(PyObject*, PyObject* const* args, std::size_t nargsf,
                         PyObject* kwnames) noexcept {
    if (expect_positional("completer", 3, nargsf, kwnames) < 0) return nullptr;
    PyObject* future = args[0];
    PyObject* complete = args[1];
    PyObject* value = args[2];
    const int cancelled = is_cancelled(process_state(), future);
    if (cancelled < 0) return nullptr;
    if (cancelled) Py_RETURN_NONE;
    Ref completed = Ref::steal(PyObject_CallOneArg(complete, value));
    if (!completed) return nullptr;
    Py_RETURN_NONE;
}

// Any thread, attached (the last reference can go on the loop's or the hand-over's).
void done_callback_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<DoneCallbackObject*>(self)->query.~shared_ptr();
    type->tp_free(self);
    Py_DECREF(type);
}

// Any thread, attached.
void completer_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot done_callback_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(done_callback_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, callable_members},
    {0, nullptr},
};

PyType_Slot completer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(completer_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, callable_members},
    {0, nullptr},
};

constexpr unsigned int callable_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL |
                                        Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                        Py_TPFLAGS_IMMUTABLETYPE;

PyType_Spec done_callback_spec = {
    "quessel._DoneCallback", sizeof(DoneCallbackObject), 0, callable_flags, done_callback_slots};

PyType_Spec completer_spec = {
    "quessel._Completer", sizeof(CompleterObject), 0, callable_flags, completer_slots};

// Caller's or hand-over thread, attached. Returns a new instance of `type` with its vectorcall
// entry set, or null with an exception set.
PyObject* allocate(PyTypeObject* type, vectorcallfunc call) {
    if (type == nullptr) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<CallableHead*>(self)->vectorcall = call;
    return self;
}

}  // namespace

PyObject* new_done_callback(ProcessState& state, std::shared_ptr<Query> query) {
    PyObject* self = allocate(state.done_callback_type(done_callback_spec), done_callback_call);
    if (self == nullptr) return nullptr;
    auto* callback = reinterpret_cast<DoneCallbackObject*>(self);
    new (&callback->query) std::shared_ptr<Query>(std::move(query));
    callback->state = &state;
    return self;
}

int schedule_completer(ProcessState& state, const Names& names, PyObject* loop, PyObject* future,
                       PyObject* complete, PyObject* value) {
    Ref completer = Ref::steal(allocate(state.completer_type(completer_spec), completer_call));
    if (!completer) return -1;
    // In Python: loop.call_soon_threadsafe(completer, future, complete, value, context=None).
    // The loop comes first and counts among the 5 positional slots; the keyword's value
    // follows them. PY_VECTORCALL_ARGUMENTS_OFFSET lets the call lend the loop's slot to a
    // bound method instead of copying the arguments.
    PyObject* arguments[] = {loop, completer.get(), future, complete, value, Py_None};
    Ref scheduled = Ref::steal(PyObject_VectorcallMethod(
        names.call_soon_threadsafe, arguments, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET,
        names.context_keyword));
    return scheduled ? 0 : -1;
}

}  // namespace quessel::py

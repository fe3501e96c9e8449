#include "handover.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <new>
#include <string>
#include <utility>

#include "refs.hpp"
#include "test_hooks.hpp"

namespace quessel::py {

// ---- Reports of exceptions nobody can receive

namespace {

// Pool thread, attached. Sets sys.`name` to `value`; a failure is dropped, as PyErr_PrintEx
// drops it.
void set_sys(const char* name, PyObject* value) noexcept {
    if (PySys_SetObject(name, value) < 0) PyErr_Clear();
}

// Pool thread, attached. Clears the finished frames of `traceback`, as traceback.clear_frames
// does: sys.last_traceback keeps them, and with them the arguments of the call that raised
// (call_soon_threadsafe's hold a whole outcome) until the next report. A frame still running
// refuses (RuntimeError) and is left as it is.
void clear_frames(PyObject* traceback) noexcept {
    if (!PyTraceBack_Check(traceback)) return;
    Ref next = Ref::new_ref(traceback);
    while (next && next.get() != Py_None) {
        Ref frame = Ref::steal(PyObject_GetAttrString(next.get(), "tb_frame"));
        Ref cleared =
            frame ? Ref::steal(PyObject_CallMethod(frame.get(), "clear", nullptr)) : Ref();
        if (!cleared) PyErr_Clear();
        next = Ref::steal(PyObject_GetAttrString(next.get(), "tb_next"));
    }
    PyErr_Clear();
}

// Clears the frames of a report once it is done, whichever way it ends.
class FramesClearedAfter {
public:
    explicit FramesClearedAfter(PyObject* traceback) noexcept : traceback_(traceback) {}
    ~FramesClearedAfter() { clear_frames(traceback_); }
    FramesClearedAfter(const FramesClearedAfter&) = delete;
    FramesClearedAfter& operator=(const FramesClearedAfter&) = delete;

private:
    PyObject* traceback_;
};

}  // namespace

void report_unraisable() noexcept {
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    if (!exception) return;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception.get()));
    Ref traceback = Ref::steal(PyException_GetTraceback(exception.get()));
    if (!traceback) traceback = Ref::new_ref(Py_None);

    const FramesClearedAfter cleared(traceback.get());
    set_sys("last_exc", exception.get());
    set_sys("last_type", type);
    set_sys("last_value", exception.get());
    set_sys("last_traceback", traceback.get());

    // Borrowed: sys's dictionary keeps it while nothing runs between here and the call.
    Ref hook = Ref::new_ref(PySys_GetObject("excepthook"));
    if (PySys_Audit("sys.excepthook", "OOOO", hook ? hook.get() : Py_None, type, exception.get(),
                    traceback.get()) < 0) {
        // As PyErr_PrintEx: an audit hook's RuntimeError vetoes the report.
        if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {
            PyErr_Clear();
            return;
        }
        PyErr_WriteUnraisable(nullptr);
    }
    if (!hook) {
        PySys_WriteStderr("sys.excepthook is missing\n");
        PyErr_DisplayException(exception.get());
        return;
    }
    PyObject* arguments[] = {type, exception.get(), traceback.get()};
    Ref result = Ref::steal(PyObject_Vectorcall(hook.get(), arguments, 3, nullptr));
    if (!result) {
        // Whatever the hook raised (a SystemExit included) is shown, never acted on.
        Ref hook_error = Ref::steal(PyErr_GetRaisedException());
        PySys_WriteStderr("Error in sys.excepthook:\n");
        PyErr_DisplayException(hook_error.get());
        PySys_WriteStderr("\nOriginal exception was:\n");
        PyErr_DisplayException(exception.get());
    }
}

// ---- The failure table

namespace {

struct FailureRow {
    FailureKind kind;
    std::string_view prefix;
    std::string_view text_when_empty;
    PyObject* (*exception_type)(ProcessState&);  // borrowed, or null with an exception set
};

// Hand-over thread, attached (through make_exception). Returns a borrowed reference.
PyObject* connection_error(ProcessState&) { return PyExc_ConnectionError; }
// Hand-over thread, attached (through make_exception). Returns a borrowed reference, or null
// with an exception set.
PyObject* abort_exception_class(ProcessState& state) { return state.abort_exception_class(); }

constexpr FailureRow failure_table[] = {
    {FailureKind::connect, "Failed to connect: ", "", connection_error},
    {FailureKind::fetch, "Failed to fetch routes: ", "", connection_error},
    {FailureKind::abort, "background task aborted: ", "unknown error", abort_exception_class},
};

const FailureRow& row(FailureKind kind) {
    for (const FailureRow& entry : failure_table) {
        if (entry.kind == kind) return entry;
    }
    return failure_table[0];
}

}  // namespace

Failure make_failure(FailureKind kind, std::string_view text) {
    const FailureRow& entry = row(kind);
    if (text.empty()) text = entry.text_when_empty;
    std::string message;
    message.reserve(entry.prefix.size() + text.size());
    message.append(entry.prefix).append(text);
    return {kind, std::move(message)};
}

PyObject* make_exception(ProcessState& state, const Failure& failure) {
    PyObject* type = row(failure.kind).exception_type(state);
    if (type == nullptr) return nullptr;
    Ref message = Ref::steal(PyUnicode_DecodeUTF8(
        failure.message.data(), static_cast<Py_ssize_t>(failure.message.size()), "replace"));
    if (!message) return nullptr;
    return PyObject_CallOneArg(type, message.get());
}

// ---- The done callback and the completer, run on the caller's loop

namespace {

// The head every instance starts with: the object header and its vectorcall entry.
struct CallableHead {
    PyObject_HEAD vectorcallfunc vectorcall;
};

struct DoneCallbackObject {
    CallableHead head;
    // Guarded by the object's critical section; null once the signal was sent.
    std::shared_ptr<Query> query;
    ProcessState* state;  // the process's, never destroyed
};

// Without state, as the completer is specified: the loop calls it with the future, the method
// and the value alone, so it takes the per-process state at its entry (completer_call).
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
            } catch (...) {  // NOLINT(bugprone-empty-catch): nothing more to do, as said below
                // Out of memory for the request: the task runs to its end and the hand-over
                // finds the future cancelled, which is just as correct, only later.
            }
        }
    }
    Py_RETURN_NONE;
}

// Loop thread, attached. An entry: the loop calls it, and nothing of the call can carry the
// state, so it is taken here, once.
PyObject* completer_call(PyObject*, PyObject* const* args, std::size_t nargsf,
                         PyObject* kwnames) noexcept {
    if (expect_positional("completer", 3, nargsf, kwnames) < 0) return nullptr;
    PyObject* future = args[0];
    PyObject* complete = args[1];
    PyObject* value = args[2];
    ProcessState& state = process_state();
    const int cancelled = is_cancelled(state, future);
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

PyType_Spec done_callback_spec = {"quessel._DoneCallback", sizeof(DoneCallbackObject), 0,
                                  callable_flags, done_callback_slots};

PyType_Spec completer_spec = {"quessel._Completer", sizeof(CompleterObject), 0, callable_flags,
                              completer_slots};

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

namespace {

int schedule_completer(ProcessState& state, const Names& names, PyObject* loop, PyObject* future,
                       PyObject* complete, PyObject* value) {
    Ref completer = Ref::steal(allocate(state.completer_type(completer_spec), completer_call));
    if (!completer) return -1;
    // In Python: loop.call_soon_threadsafe(completer, future, complete, value, context=None).
    // The loop comes first and counts among the 5 positional slots; the keyword's value
    // follows them. PY_VECTORCALL_ARGUMENTS_OFFSET lets the call lend the loop's slot to a
    // bound method instead of copying the arguments.
    PyObject* arguments[] = {loop, completer.get(), future, complete, value, Py_None};
    Ref scheduled = Ref::steal(PyObject_VectorcallMethod(names.call_soon_threadsafe, arguments,
                                                         5 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                         names.context_keyword));
    return scheduled ? 0 : -1;
}

// ---- The queue's drain and the delivery of each outcome

using Clock = std::chrono::steady_clock;

// One stretch delivers at most this many outcomes, besides its clock (attached_stretch): a
// delivery of a small outcome takes some 10 us, so 64 keep a stretch near its length even
// when the clock is coarse.
constexpr int outcomes_per_stretch = 64;

// A drainer that could not be started is tried again after these pauses, doubling: soon
// enough that an outcome does not wait for another one, rare enough not to spin when threads
// run out.
constexpr auto first_retry = std::chrono::milliseconds(1);
constexpr auto last_retry = std::chrono::seconds(1);

// How long the drainer waits for the next outcome, detached, before it stops, where the
// interpreter's lock is off: a drainer that stops gives up its thread state, and each start
// makes one anew, which on a free-threaded interpreter costs far more than a delivery (its
// allocator's heaps are set up and, at the end, abandoned). Outcomes that come more often than
// this find the drainer there; the wait holds a pool thread, not the interpreter. Where the
// lock is on, the drainer stops at once: ending after a wait would mean taking the lock once
// more, from the loops, only to let go of the thread state.
constexpr auto drainer_linger = std::chrono::milliseconds(2);

// Drainer, attached. Tells audit hooks where a stretch begins and ends (sys.addaudithook):
// the order of stretches and of other threads' work shows what waited for what.
void audit_stretch(const char* edge) noexcept {
    if (PySys_Audit("quessel.stretch", "s", edge) < 0) report_unraisable();
}

// Drainer, attached. Schedules the completion of `query` with `value` through the future's
// `method`, then lets go of the query's references. Exceptions nobody can receive are
// reported; the outcome is then dropped and the future stays as it is.
void complete(ProcessState& state, const Names& names, Query& query, PyObject* method, Ref value) {
    if (!value) {
        // No memory for the value: the caller gets the MemoryError rather than a future that
        // never completes.
        if (!PyErr_Occurred()) PyErr_NoMemory();
        value = Ref::steal(PyErr_GetRaisedException());
        method = names.set_exception;
    }
    Ref bound = Ref::steal(PyObject_GetAttr(query.future(), method));
    if (!bound || schedule_completer(state, names, query.loop(), query.future(), bound.get(),
                                     value.get()) < 0)
        report_unraisable();
    // The value and the bound method go before the query's references: nothing of the outcome
    // outlives the hand-over here.
    bound = Ref();
    value = Ref();
    query.release();
}

// Drainer, attached. Whether `query`'s future is cancelled; an exception nobody can receive is
// reported and the future taken as not cancelled.
bool future_cancelled(const Names& names, Query& query) {
    Ref result = Ref::steal(PyObject_CallMethodNoArgs(query.future(), names.cancelled));
    const int cancelled = result ? PyObject_IsTrue(result.get()) : -1;
    if (cancelled < 0) report_unraisable();
    return cancelled > 0;
}

// Drainer, attached. Completes `query` with its finished (or failed) list. `look_again` for a
// list made over several stretches: its future may have been cancelled meanwhile, and its loop
// may have ended since, which would leave the completion nowhere to go.
void complete_list(ProcessState& state, Query& query, bool look_again) {
    const Names* names = state.names();
    if (names == nullptr) {
        report_unraisable();
        query.release();
        return;
    }
    if (look_again && future_cancelled(*names, query)) {
        query.release();
        return;
    }
    complete(state, *names, query, names->set_result, Ref::steal(query.maker.take_list()));
}

// Drainer, attached. An outcome taken from `ready`: unless it is cancelled, its value is
// made (a list that needs more stretches goes on in `making`) and its completion scheduled.
void deliver(ProcessState& state, const std::shared_ptr<Query>& taken, Clock::time_point deadline) {
    Query& query = *taken;
    if (std::holds_alternative<Cancelled>(query.outcome)) {
        query.release();
        return;
    }
    const Names* names = state.names();
    if (names == nullptr) {
        report_unraisable();
        query.release();
        return;
    }
    if (future_cancelled(*names, query)) {
        query.release();
        return;
    }
    if (auto* failure = std::get_if<Failure>(&query.outcome)) {
        complete(state, *names, query, names->set_exception,
                 Ref::steal(make_exception(state, *failure)));
        return;
    }
    HandOverQueue& queue = state.hand_over_queue();
    if (query.maker.make_some(deadline, queue.ready_count()) == ListMaker::Made::more) {
        queue.keep_making(taken);
        return;
    }
    complete_list(state, query, false);
}

// Drainer, attached. One stretch: outcomes first, then the first list in `making`, until the
// clock says so. False when both queues are empty (the drainer stops) or the interpreter is
// closing.
bool drain_stretch(ProcessState& state) noexcept {
    audit_stretch("begin");
    HandOverQueue& queue = state.hand_over_queue();
    const auto deadline = Clock::now() + attached_stretch;
    int delivered = 0;
    bool more = true;
    for (;;) {
        if (state.gate().closing()) {
            more = false;
            break;
        }
        if (std::shared_ptr<Query> query = queue.take_ready()) {
            deliver(state, query, deadline);
            if (++delivered >= outcomes_per_stretch || Clock::now() >= deadline) break;
            continue;
        }
        if (std::shared_ptr<Query> query = queue.first_making()) {
            const ListMaker::Made made = query->maker.make_some(deadline, queue.ready_count());
            if (made != ListMaker::Made::more && queue.leave_making(*query))
                complete_list(state, *query, true);
            if (Clock::now() >= deadline) break;
            continue;
        }
        // Empty: the drainer stops, or, where the lock is off, first waits for a push between
        // this stretch and the next.
        more = !queue.stop_if_empty(!state.gate().lock_on());
        break;
    }
    audit_stretch("end");
    return more;
}

// Drainer (a pool thread), not attached: runs until both queues are empty. Once the
// interpreter is closing nothing is touched: what is queued stays there, its references leaked
// on purpose, and the queue still counts this thread as draining, so no other one attaches.
void drain(ProcessState& state) noexcept {
    auto stretch = [&state] { return drain_stretch(state); };
    auto wait = [&state] {
        if (!state.gate().lock_on()) state.hand_over_queue().wait_for_push(drainer_linger);
    };
    state.gate().run_attached(stretch, wait);
}

// Any thread, not attached; the queue counts a drainer as on its way. Starts it on a pool
// thread. When none can be had, tries again after `retry` on a runtime worker, so that the
// outcomes already queued are handed over without waiting for another one.
void start_drainer(ProcessState& state, std::chrono::milliseconds retry,
                   UniqueJob job = nullptr) noexcept {
    Runtime* runtime = state.runtime_if_built();
    std::expected<void, std::string> spawned = std::unexpected(std::string("no runtime"));
    try {
        if (!job) job = [&state] { drain(state); };
        if (test_hook_fails(TestFault::first_drainer_spawn))
            spawned = std::unexpected(std::string("test hook"));
        else if (runtime != nullptr)
            spawned = runtime->blocking().spawn(std::move(job));
    } catch (...) {
        spawned = std::unexpected(std::string("out of memory"));
    }
    if (spawned) return;
    if (retry == first_retry)
        std::fprintf(stderr, "quessel: cannot start a thread for the hand-over: %s; trying again\n",
                     spawned.error().c_str());
    const auto next = std::min<std::chrono::milliseconds>(retry * 2, last_retry);
    UniqueJob again;
    try {
        again = [&state, next] { start_drainer(state, next); };
    } catch (...) {  // NOLINT(bugprone-empty-catch): an empty `again` is the answer, below
    }
    if (runtime != nullptr && again && runtime->run_after(retry, std::move(again))) return;
    // Not even a timer: the outcomes stay queued, and the next one handed over tries again.
    state.hand_over_queue().drainer_not_started();
    std::fputs("quessel: no memory to try again; the hand-over waits for the next outcome\n",
               stderr);
}

}  // namespace

UniqueJob drainer_job(ProcessState& state) {
    return [&state] { drain(state); };
}

void hand_over(ProcessState& state, const std::shared_ptr<Query>& query) noexcept {
    if (state.hand_over_queue().push_ready(query))
        start_drainer(state, first_retry, std::move(query->drainer_job));
}

void pieces_told(ProcessState& state, const std::shared_ptr<Query>& query) noexcept {
    if (state.hand_over_queue().push_making(query))
        start_drainer(state, first_retry, std::move(query->drainer_job));
}

}  // namespace quessel::py

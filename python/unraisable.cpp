#include "unraisable.hpp"

#include "refs.hpp"

namespace quessel::py {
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
        Ref cleared = frame ? Ref::steal(PyObject_CallMethod(frame.get(), "clear", nullptr))
                            : Ref();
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
    if (PySys_Audit("sys.excepthook", "OOOO", hook ? hook.get() : Py_None, type,
                    exception.get(), traceback.get()) < 0) {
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

}  // namespace quessel::py

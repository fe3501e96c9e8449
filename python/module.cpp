// The two modules of the library: quessel, with fetch_routes, and the background module that
// holds the class of a query task's abort.
#include <exception>
#include <string>

#include "entry.hpp"
#include "process_state.hpp"
#include "refs.hpp"

namespace quessel::py {
namespace {

// Importing thread, attached. Returns a new reference to the module's __all__ list, made and
// stored when missing, or null with an exception set.
PyObject* module_all(PyObject* module) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (all) {
        if (PyList_Check(all.get())) return all.release();
        PyErr_Format(PyExc_TypeError, "__all__ of the module is not an instance of list, but %T",
                     all.get());
        return nullptr;
    }
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr || !PyErr_GivenExceptionMatches(raised, PyExc_AttributeError)) {
        PyErr_SetRaisedException(raised);
        return nullptr;
    }
    Py_DECREF(raised);
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return nullptr;
    return all.release();
}

// Importing thread, attached. Appends `name` to `all`. A failure here is an internal failure,
// not an ordinary error. Returns -1 with the internal-failure exception set.
int append_to_all(ProcessState& state, PyObject* all, PyObject* name) {
    if (PyList_Append(all, name) == 0) return 0;
    std::string message = "could not append __name__ to __all__";
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    if (raised) {
        Ref text = Ref::steal(PyObject_Str(raised.get()));
        const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        if (utf8 != nullptr && *utf8 != '\0') message.append(": ").append(utf8);
        PyErr_Clear();
    }
    state.raise_internal_failure(message);
    return -1;
}

// Both modules load in the main interpreter only: outcomes are handed over by threads that
// attach through PyGILState_Ensure, which knows the main interpreter alone, and the objects
// cached per process belong to the interpreter that made them. A legacy subinterpreter does
// not honour Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED, so the exec step checks for itself.
// Importing thread, attached. Returns -1 with ImportError set outside the main interpreter.
int refuse_subinterpreters(const char* module_name) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return 0;
    PyErr_Format(PyExc_ImportError,
                 "%s can only be imported in the main interpreter: its background threads hand "
                 "outcomes over to the main interpreter only",
                 module_name);
    return -1;
}

// Importing thread, attached. Puts fetch_routes on the module and in its __all__. Returns -1
// with an exception set.
int exec_quessel_steps(PyObject* module) {
    if (module == nullptr) return ensure_exception_set();
    if (refuse_subinterpreters("quessel") < 0) return -1;
    if (!PyModule_Check(module)) {
        PyErr_Format(PyExc_TypeError, "quessel can only be executed on a module object, not %T",
                     module);
        return -1;
    }
    ProcessState& state = process_state();

    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return ensure_exception_set();
    Ref function =
        Ref::steal(PyCMethod_New(&fetch_routes_method, module, module_name.get(), nullptr));
    module_name = Ref();
    if (!function) return ensure_exception_set();

    Ref name = Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return ensure_exception_set();
    if (!PyUnicode_Check(name.get())) {
        PyErr_Format(PyExc_TypeError, "__name__ of the function is not a str, but %T", name.get());
        return -1;
    }

    Ref all = Ref::steal(module_all(module));
    if (!all) return ensure_exception_set();
    if (append_to_all(state, all.get(), name.get()) < 0) return -1;
    if (PyObject_SetAttr(module, name.get(), function.get()) < 0) return ensure_exception_set();
    // At import, so that the hook runs after every exit handler registered from now on, and
    // queries made by those handlers still get their outcomes. The first call tries again.
    if (state.ensure_exit_hook() < 0) PyErr_Clear();
    return 0;
}

// Importing thread, attached. Puts BackgroundTaskAborted on the module and in its __all__.
// Returns -1 with an exception set.
int exec_background_steps(PyObject* module) {
    if (module == nullptr) return ensure_exception_set();
    if (refuse_subinterpreters("quessel_background") < 0) return -1;
    ProcessState& state = process_state();
    PyObject* abort_class = state.abort_exception_class();
    if (abort_class == nullptr) return ensure_exception_set();
    Ref name = Ref::steal(PyUnicode_FromString("BackgroundTaskAborted"));
    if (!name) return -1;
    if (PyObject_SetAttr(module, name.get(), abort_class) < 0) return -1;
    Ref all = Ref::steal(module_all(module));
    if (!all) return ensure_exception_set();
    if (append_to_all(state, all.get(), name.get()) < 0) return -1;
    return 0;
}

// Importing thread, attached. Where the interpreter calls in: no C++ exception may cross, so any
// that escapes is turned into the internal-failure exception here.
template <int (*steps)(PyObject*)>
int exec_module(PyObject* module) noexcept {
    try {
        return steps(module);
    } catch (const std::exception& error) {
        process_state().raise_internal_failure(error.what());
    } catch (...) {
        process_state().raise_internal_failure({});
    }
    return -1;
}

PyModuleDef_Slot quessel_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module<exec_quessel_steps>)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef quessel_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "quessel",
    .m_doc = "Route prefixes of an autonomous system from the RADb whois service, for asyncio.",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = quessel_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

PyModuleDef_Slot background_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module<exec_background_steps>)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef background_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "quessel_background",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = background_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace quessel::py

// Importing thread, attached. Each returns the module's definition, for multi-phase init.
PyMODINIT_FUNC PyInit_quessel(void) { return PyModuleDef_Init(&quessel::py::quessel_module); }

PyMODINIT_FUNC PyInit_quessel_background(void) {
    return PyModuleDef_Init(&quessel::py::background_module);
}

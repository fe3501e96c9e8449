#include "entry.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string_view>

#include "arguments.hpp"
#include "handover.hpp"
#include "process_state.hpp"
#include "query_task.hpp"
#include "refs.hpp"
#include "test_hooks.hpp"

namespace quessel::py {
namespace {

constexpr std::string_view fetch_routes_positional[] = {"asn"};

constexpr ParameterDescription fetch_routes_parameters{
    .function_name = "fetch_routes",
    .class_name = {},
    .positional_names = fetch_routes_positional,
    .positional_only = 0,
    .required_positional = 1,
    .keyword_only_names = {},
};

// Caller's thread, attached. Starts a query of `asn` for the caller's running loop. Returns a
// new reference to the future, or null with an exception set; the task then never runs.
PyObject* start_query(ProcessState& state, std::int32_t asn) {
    const Names* names = state.names();
    if (names == nullptr) return nullptr;

    PyObject* get_running_loop = state.get_running_loop();
    if (get_running_loop == nullptr) return nullptr;
    Ref loop = Ref::steal(PyObject_CallNoArgs(get_running_loop));
    if (!loop) return nullptr;

    PyObject* contextvars = state.contextvars_module();
    if (contextvars == nullptr) return nullptr;
    // Taken here, as asyncio takes one for each task: it travels with the call and lives as long
    // as the query, though the completer is scheduled with context=None.
    Ref context = Ref::steal(PyObject_CallMethodNoArgs(contextvars, names->copy_context));
    if (!context) return nullptr;

    Ref future = Ref::steal(PyObject_CallMethodNoArgs(loop.get(), names->create_future));
    if (!future) return nullptr;

    // Everything the hand-over needs so as not to lose the outcome is in the query, made here:
    // a failure is the caller's MemoryError, never a pending future.
    std::shared_ptr<Query> query;
    try {
        if (test_hook_fails(TestFault::query)) throw std::bad_alloc();
        UniqueJob job = drainer_job(state);
        query = std::make_shared<Query>(asn, future.get(), loop.get(), context.get());
        query->drainer_job = std::move(job);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    // The query holds those references from here on; on every way out before the task starts
    // they are released here (attached), never left behind.
    Py_INCREF(future.get());
    (void)loop.release();
    (void)context.release();
    auto give_up = [&query] {
        query->release();
        return nullptr;
    };

    Ref callback = Ref::steal(new_done_callback(state, query));
    if (!callback) return give_up();
    Ref added = Ref::steal(
        PyObject_CallMethodOneArg(future.get(), names->add_done_callback, callback.get()));
    if (!added) return give_up();

    Runtime* runtime = state.runtime();
    if (runtime == nullptr) return give_up();

    try {
        start_task(state, *runtime, query);
    } catch (const std::bad_alloc&) {
        give_up();
        return PyErr_NoMemory();
    }
    return future.release();
}

// Caller's thread, attached. Where the interpreter calls in: no C++ exception leaves it.
// Returns a new reference to the future, or null with an exception set.
PyObject* fetch_routes(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
    try {
        PyObject* slots[1] = {nullptr};
        if (check_arguments(fetch_routes_parameters, args, nargs, kwnames, slots) < 0) {
            ensure_exception_set();
            return nullptr;
        }
        auto asn = convert_int32(slots[0], "asn");
        if (!asn) {
            ensure_exception_set();
            return nullptr;
        }
        PyObject* future = start_query(process_state(), *asn);
        if (future == nullptr) ensure_exception_set();
        return future;
    } catch (const std::exception& error) {
        raise_internal_failure(error.what());
    } catch (...) {
        raise_internal_failure({});
    }
    return nullptr;
}

}  // namespace

int ensure_exception_set() noexcept {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return -1;
}

// Cast through void (*)(void), as CPython's own _PyCFunction_CAST does: the fast-call
// signature differs from PyCFunction's.
PyMethodDef fetch_routes_method = {
    "fetch_routes",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fetch_routes)),
    METH_FASTCALL | METH_STATIC | METH_KEYWORDS,
    "fetch_routes(asn)\n--\n\n",
};

}  // namespace quessel::py

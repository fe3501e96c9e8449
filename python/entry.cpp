#include "entry.hpp"

#include <exception>
#include <memory>
#include <string_view>

#include "arguments.hpp"
#include "loop_callbacks.hpp"
#include "process_state.hpp"
#include "query_task.hpp"
#include "refs.hpp"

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

// Caller's thread, attached. Starts `task` for the caller's running loop. Returns a new reference
// to the future, or null with an exception set; the task then never runs.
PyObject* start_query(QueryTask task) {
    ProcessState& state = process_state();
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

    // The link holds the call's references from here on; on every way out before the task
    // starts they are released here (attached), never left behind.
    Delivery delivery(Py_NewRef(future.get()), loop.release(), context.release());
    std::shared_ptr<TaskLink> link;
    try {
        link = std::make_shared<TaskLink>(std::move(delivery));  // moved only once allocated
    } catch (...) {
        delivery.release();
        throw;
    }
    auto give_up = [&link] {
        link->delivery.release();
        return nullptr;
    };

    // The callback holds only the signal: an aliasing pointer into the link.
    Ref callback =
        Ref::steal(new_done_callback(std::shared_ptr<CancelSignal>(link, &link->cancel)));
    if (!callback) return give_up();
    Ref added = Ref::steal(
        PyObject_CallMethodOneArg(future.get(), names->add_done_callback, callback.get()));
    if (!added) return give_up();

    Runtime* runtime = state.runtime();
    if (runtime == nullptr) return give_up();

    std::move(task).start(*runtime, std::move(link));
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
        PyObject* future = start_query(QueryTask(*asn));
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

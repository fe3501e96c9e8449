#include "entry.hpp"

#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "handover.hpp"
#include "process_state.hpp"
#include "query_task.hpp"
#include "refs.hpp"
#include "test_hooks.hpp"

namespace quessel::py {

// ---- Arguments

namespace {

std::string display_name(const ParameterDescription& parameters) {
    std::string name;
    if (!parameters.class_name.empty()) {
        name.append(parameters.class_name);
        name.push_back('.');
    }
    name.append(parameters.function_name);
    name.append("()");
    return name;
}

// Caller's thread, attached. Raises a TypeError whose one argument is `message` (a new
// reference, or null when making it failed, whose exception then stands). Returns -1.
int raise_type_error(PyObject* message) {
    Ref text = Ref::steal(message);
    if (text) PyErr_SetObject(PyExc_TypeError, text.get());
    return -1;
}

// Caller's thread, attached. Returns -1 with a TypeError set.
int too_many(const ParameterDescription& parameters, Py_ssize_t given) {
    return raise_type_error(PyUnicode_FromFormat(
        "%s takes %zu positional arguments but %zd %s given", display_name(parameters).c_str(),
        parameters.positional_names.size(), given, given == 1 ? "was" : "were"));
}

// Caller's thread, attached. Returns -1 with a TypeError set.
int multiple_values(const ParameterDescription& parameters, std::string_view name) {
    return raise_type_error(PyUnicode_FromFormat("%s got multiple values for argument '%.*s'",
                                                 display_name(parameters).c_str(),
                                                 static_cast<int>(name.size()), name.data()));
}

// Caller's thread, attached. Returns -1 with a TypeError set.
int unexpected_keyword(const ParameterDescription& parameters, PyObject* keyword) {
    return raise_type_error(PyUnicode_FromFormat("%s got an unexpected keyword argument '%S'",
                                                 display_name(parameters).c_str(), keyword));
}

// Caller's thread, attached. Returns -1 with a TypeError set.
int missing(const ParameterDescription& parameters, std::span<PyObject*> out) {
    std::string names;
    std::size_t count = 0;
    for (std::size_t i = 0; i < parameters.required_positional; ++i) {
        if (out[i] == nullptr) ++count;
    }
    std::size_t written = 0;
    for (std::size_t i = 0; i < parameters.required_positional; ++i) {
        if (out[i] != nullptr) continue;
        // As CPython words it: 'a' and 'b'; 'a', 'b', and 'c'.
        const bool last = written + 1 == count;
        if (written > 0 && !last) names.append(", ");
        if (written > 0 && last) names.append(count > 2 ? ", and " : " and ");
        names.push_back('\'');
        names.append(parameters.positional_names[i]);
        names.push_back('\'');
        ++written;
    }
    return raise_type_error(PyUnicode_FromFormat(
        "%s missing %zu required %s %s: %s", display_name(parameters).c_str(), count, "positional",
        count == 1 ? "argument" : "arguments", names.c_str()));
}

// Index of the parameter named `name` among `names`, matched by length and bytes.
std::optional<std::size_t> find(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].size() == name.size() &&
            std::memcmp(names[i].data(), name.data(), name.size()) == 0) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace

int check_arguments(const ParameterDescription& parameters, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> out) {
    const std::size_t positional = parameters.positional_names.size();
    const std::size_t given = static_cast<std::size_t>(nargs);

    for (std::size_t i = 0; i < std::min(given, positional); ++i) out[i] = args[i];
    if (given > positional) return too_many(parameters, nargs);

    if (kwnames != nullptr) {
        const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < keywords; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t length = 0;
            const char* bytes = PyUnicode_AsUTF8AndSize(keyword, &length);
            if (bytes == nullptr) {
                // A name that has no UTF-8 form (a lone surrogate) can match no parameter.
                PyErr_Clear();
                return unexpected_keyword(parameters, keyword);
            }
            const std::string_view name(bytes, static_cast<std::size_t>(length));
            PyObject* value = args[nargs + k];

            if (auto index = find(parameters.keyword_only_names, name)) {
                out[positional + *index] = value;
                continue;
            }
            auto index = find(parameters.positional_names, name);
            if (!index || *index < parameters.positional_only) {
                return unexpected_keyword(parameters, keyword);
            }
            if (out[*index] != nullptr) return multiple_values(parameters, name);
            out[*index] = value;
        }
    }

    if (given < parameters.required_positional) {
        for (std::size_t i = 0; i < parameters.required_positional; ++i) {
            if (out[i] == nullptr) return missing(parameters, out);
        }
    }
    return 0;
}

std::optional<std::int32_t> convert_int32(PyObject* object, std::string_view parameter) {
    const long value = PyLong_AsLong(object);
    if (value == -1 && PyErr_Occurred()) {
        PyObject* raised = PyErr_GetRaisedException();
        if (Py_TYPE(raised) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
            PyErr_SetRaisedException(raised);
            return std::nullopt;
        }
        Ref original = Ref::steal(raised);
        Ref message = Ref::steal(PyUnicode_FromFormat("argument '%.*s': %S",
                                                      static_cast<int>(parameter.size()),
                                                      parameter.data(), original.get()));
        if (!message) return std::nullopt;
        PyErr_SetObject(PyExc_TypeError, message.get());
        PyObject* reworded = PyErr_GetRaisedException();
        // Carries over only the cause: the conversion's own exception is not chained.
        PyException_SetCause(reworded, PyException_GetCause(original.get()));
        PyErr_SetRaisedException(reworded);
        return std::nullopt;
    }
    if constexpr (sizeof(long) > sizeof(std::int32_t)) {
        if (value < INT32_MIN || value > INT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
            return std::nullopt;
        }
    }
    return static_cast<std::int32_t>(value);
}

// ---- The entry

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

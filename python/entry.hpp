// The entry of fetch_routes: the checks and conversion of its arguments, then the start of a
// query on the caller's loop.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quessel::py {

// What the checker knows of a function's parameters. Constant: calls share it freely.
struct ParameterDescription {
    std::string_view function_name;
    std::string_view class_name;  // empty: the display name is "function_name()"
    std::span<const std::string_view> positional_names;
    std::size_t positional_only;
    std::size_t required_positional;
    std::span<const std::string_view> keyword_only_names;
};

// Caller's thread, attached. Fills `out` (positional parameters first, then keyword-only ones;
// borrowed references, null where nothing was given) from the arguments of a fast call. Every check
// runs in a fixed order and the first failing one decides. Returns -1 with a TypeError set.
int check_arguments(const ParameterDescription& parameters, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> out);

// Caller's thread, attached. Converts `object` with PyLong_AsLong to a signed 32-bit integer. An
// exception of exactly TypeError becomes a new TypeError "argument '{parameter}': {message}"
// carrying the old one's __cause__; any other exception is left as it is. Returns nothing with an
// exception set.
std::optional<std::int32_t> convert_int32(PyObject* object, std::string_view parameter);

// The function table entry of fetch_routes; the module's exec step makes the function from it.
// The function runs on the caller's thread, attached; a C++ exception from the standard library
// (memory) is caught there and raised as the internal-failure exception.
extern PyMethodDef fetch_routes_method;

// Caller's or importing thread, attached. Sets SystemError when a call reported failure
// without setting an exception. Returns -1.
int ensure_exception_set() noexcept;

}  // namespace quessel::py

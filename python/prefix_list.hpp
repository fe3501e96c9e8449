// The list of a reply's prefixes, made at the hand-over: whole, or, for a large one, the list
// its maker made (EarlyStrings), followed by the strings of any pieces it was not given.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "early_strings.hpp"
#include "quesselcore/reply.hpp"

namespace quessel::py {

// Hand-over thread, attached. Returns a new list of the prefixes, or null with an exception
// set. `early` holds the strings made apart, while the reply arrived and after, if any were
// (null when there was no memory for them). The reply's memory is given back as the strings are made; the
// prefixes are consumed either way.
PyObject* make_list(RoutePrefixes& prefixes, EarlyStrings* early);

}  // namespace quessel::py

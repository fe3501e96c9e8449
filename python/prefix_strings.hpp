// The str objects of a reply's prefixes, made straight from the block's bytes, and the pace at
// which the block's memory is given back while they are made.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <string_view>

#include "quesselcore/reply.hpp"

namespace quessel::py {

// Block bytes made into strings between two gives-back of the pages done with, so that a large
// reply is never held twice over (once as bytes, once as strings).
inline constexpr std::size_t release_every = std::size_t{1} << 20;

// Any thread, attached. A str of ASCII bytes (the block was validated, so nothing is decoded).
// New reference, or null with an exception set.
PyObject* ascii_text(std::string_view bytes);

// Any thread, attached. The str of a piece: copied when the text is ASCII, else decoded as
// strict UTF-8. New reference, or null with an exception set.
PyObject* piece_text(std::string_view bytes, bool ascii);

// Any thread, attached. Appends the strings of `pieces` of `text` to `list`. Returns -1 with an
// exception set.
int append_pieces(PyObject* list, std::string_view text, const PieceList& pieces, bool ascii);

}  // namespace quessel::py

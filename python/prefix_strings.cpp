/*
 * Builds Python str objects from slices of a text buffer: each piece's offset and length select
 * bytes that are either copied as ASCII or decoded as strict UTF-8, and append_pieces appends each
 * result to a list, stopping at the first failure.
 */
#include "prefix_strings.hpp"

#include <cstring>

#include "refs.hpp"

namespace quessel::py {

PyObject* ascii_text(std::string_view bytes) {
    const auto length = static_cast<Py_ssize_t>(bytes.size());
    if (length == 1) return PyUnicode_FromStringAndSize(bytes.data(), 1);  // the shared one
    // Max char 127 makes a one-byte-per-character str that memcpy fills directly, so every byte
    // must be below 128.
    PyObject* text = PyUnicode_New(length, 127);
    if (text == nullptr) return nullptr;
    std::memcpy(PyUnicode_1BYTE_DATA(text), bytes.data(), bytes.size());
    return text;
}

PyObject* piece_text(std::string_view bytes, bool ascii) {
    return ascii ? ascii_text(bytes)
                 : PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                        "strict");
}

int append_pieces(PyObject* list, std::string_view text, const PieceList& pieces, bool ascii) {
    for (const Piece piece : pieces) {
        Ref item = Ref::steal(piece_text(text.substr(piece.offset, piece.length), ascii));
        // A null item means piece_text already set an exception.
        if (!item || PyList_Append(list, item.get()) < 0) return -1;
    }
    return 0;
}

}  // namespace quessel::py

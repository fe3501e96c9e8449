#include "prefix_list.hpp"

#include <new>

#include "prefix_strings.hpp"
#include "refs.hpp"

namespace quessel::py {
namespace {

// Hand-over thread, attached. The list of a large reply: the strings of its start, made early
// as far as they were, then those of the pieces after it. Returns a new reference, or null with
// an exception set.
PyObject* finish_early_list(RoutePrefixes& prefixes, EarlyStrings* early) {
    const std::string_view text = prefixes.text.view();
    Ref list;
    if (early != nullptr) {
        list = Ref::steal(early->take_list());
        if (!list) return nullptr;
    } else {
        // There was no memory for early strings: the start is split here.
        list = Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        PieceList pieces;
        try {
            pieces = split_ascii_white_space(text.substr(0, prefixes.text.watched));
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
        if (append_pieces(list.get(), text, pieces, true) < 0) return nullptr;
    }
    prefixes.release_before(0);
    if (append_pieces(list.get(), text, prefixes.pieces, prefixes.text.ascii) < 0) return nullptr;
    return list.release();
}

}  // namespace

PyObject* make_list(RoutePrefixes& prefixes, EarlyStrings* early) {
    if (prefixes.text.watched != 0 || early != nullptr) return finish_early_list(prefixes, early);
    const std::size_t count = prefixes.size();
    // Made at its final length.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) return nullptr;
    std::size_t next_release = release_every;
    for (std::size_t i = 0; i < count; ++i) {
        if (prefixes.pieces[i].offset >= next_release) {
            prefixes.release_before(i);
            next_release = prefixes.pieces[i].offset + release_every;
        }
        PyObject* text = piece_text(prefixes[i], prefixes.text.ascii);
        if (text == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);
    }
    return list.release();
}

}  // namespace quessel::py

#include "early_strings.hpp"

#include <algorithm>
#include <expected>
#include <string>
#include <utility>

#include "prefix_strings.hpp"

namespace quessel::py {
namespace {

// Strings made between two looks at the clock.
constexpr std::size_t strings_per_look = 128;

}  // namespace

void EarlyStrings::add_pieces(char* block, PieceList pieces) noexcept {
    block_.store(block);
    try {
        std::lock_guard lock(chunks_mutex_);
        chunks_.push_back({std::move(pieces), true});
    } catch (...) {
        // Those pieces would be missing from the list, so it fails as when memory runs out
        // while it is made.
        pieces_lost_.store(true);
        closed_.store(true);
        return;
    }
    if (closed_.load() || maker_scheduled_.exchange(true)) return;
    // Without a thread the strings are simply all made at the hand-over.
    if (!start_maker()) maker_scheduled_.store(false);
}

void EarlyStrings::finish(char* block, PieceList rest, bool ascii, UniqueJob made) noexcept {
    // `made` holds this object's last owner: once a maker ran it, the hand-over may let go.
    const std::shared_ptr<EarlyStrings> self = shared_from_this();
    block_.store(block);
    try {
        std::lock_guard lock(chunks_mutex_);
        made_ = std::move(made);
        if (!rest.empty()) {
            try {
                chunks_.push_back({std::move(rest), ascii});
            } catch (...) {
                pieces_lost_.store(true);  // the hand-over reports the list's MemoryError
                closed_.store(true);
            }
        }
    } catch (...) {
        // The lock itself failed: nothing was taken, so the outcome goes to the hand-over as
        // it is (a list it makes in one go).
        made();
        return;
    }
    if (maker_scheduled_.exchange(true)) return;  // the maker runs `made_` once caught up
    if (start_maker()) return;
    maker_scheduled_.store(false);
    // No thread: the hand-over makes what is left, in one go.
    if (UniqueJob due = take_made()) due();
}

bool EarlyStrings::start_maker() noexcept {
    try {
        return pool_.spawn([self = shared_from_this()] { self->make_in_background(); })
            .has_value();
    } catch (...) {
        return false;
    }
}

void EarlyStrings::adopt_block(Block block) noexcept { adopted_block_ = std::move(block); }

bool EarlyStrings::has_work() noexcept {
    std::lock_guard lock(chunks_mutex_);
    return made_ || (!closed_.load() && !chunks_.empty());
}

UniqueJob EarlyStrings::take_made() noexcept {
    std::lock_guard lock(chunks_mutex_);
    if (!chunks_.empty() && !closed_.load()) return nullptr;
    return std::move(made_);
}

bool EarlyStrings::next_chunk() noexcept {
    std::lock_guard lock(chunks_mutex_);
    if (chunks_.empty()) return false;
    current_ = std::move(chunks_.front());
    chunks_.pop_front();
    next_ = 0;
    return true;
}

void EarlyStrings::make_in_background() noexcept {
    for (;;) {
        auto step = [this] { return make_for_a_stretch(); };
        // The interpreter is closing: stay scheduled, so that nobody attaches again.
        if (!gate_.run_attached(step)) return;
        // Caught up. The maker stays scheduled: nothing is added after `finish`.
        if (UniqueJob made = take_made()) {
            made();
            return;
        }
        maker_scheduled_.store(false);
        // Work added after the last look found a maker still scheduled and started none.
        if (!has_work()) return;
        if (maker_scheduled_.exchange(true)) return;
    }
}

bool EarlyStrings::make_for_a_stretch() noexcept {
    PyMutex_Lock(&mutex_);
    int more = 0;
    if (!closed_.load()) {
        const auto deadline = Clock::now() + attached_stretch;
        more = make_strings(&deadline);
        if (more < 0) {
            // Left to the hand-over, which makes the rest and reports what it runs into.
            PyErr_Clear();
            closed_.store(true);
        }
    }
    PyMutex_Unlock(&mutex_);
    return more > 0;
}

int EarlyStrings::make_strings(const Clock::time_point* deadline) {
    char* const block = block_.load();
    if (list_ == nullptr) {
        list_ = PyList_New(0);
        if (list_ == nullptr) return -1;
        PyObject_GC_UnTrack(list_);
    }
    for (;;) {
        const PieceList& pieces = current_.pieces;
        if (next_ == pieces.size()) {
            // A chunk may hold no piece at all: a stretch of nothing but white space.
            if (!next_chunk()) return 0;
            continue;
        }
        const std::size_t stop = std::min(pieces.size(), next_ + strings_per_look);
        for (; next_ < stop; ++next_) {
            const Piece piece = pieces[next_];
            const std::string_view bytes{block + piece.offset, piece.length};
            PyObject* text = current_.ascii ? ascii_text(bytes) : piece_text(bytes, false);
            if (text == nullptr) return -1;
            const int appended = PyList_Append(list_, text);
            Py_DECREF(text);
            if (appended < 0) return -1;
        }
        const Piece last = pieces[next_ - 1];  // the loop above took at least one
        const std::size_t done = std::size_t{last.offset} + last.length;
        if (done - released_ >= release_every)
            released_ = Block::release_range(block, released_, done);
        if (deadline != nullptr && Clock::now() >= *deadline) return 1;
    }
}

PyObject* EarlyStrings::take_list() {
    PyMutex_Lock(&mutex_);
    closed_.store(true);
    PyObject* list = nullptr;
    if (pieces_lost_.load())
        PyErr_NoMemory();
    else if (make_strings(nullptr) == 0 && list_ != nullptr) {
        list = std::exchange(list_, nullptr);
        PyObject_GC_Track(list);
    }
    Py_CLEAR(list_);
    PyMutex_Unlock(&mutex_);
    return list;
}

void EarlyStrings::discard() noexcept {
    PyMutex_Lock(&mutex_);
    closed_.store(true);
    Py_CLEAR(list_);
    PyMutex_Unlock(&mutex_);
}

}  // namespace quessel::py

#include "early_strings.hpp"

#include <algorithm>
#include <expected>
#include <string>
#include <utility>

#include "attach_gate.hpp"
#include "process_state.hpp"
#include "prefix_strings.hpp"

namespace quessel::py {
namespace {

// Strings made between two looks at the clock.
constexpr std::size_t strings_per_look = 128;

}  // namespace

void EarlyStrings::ready(char* block, PieceList pieces) noexcept {
    block_.store(block);
    try {
        std::lock_guard lock(told_mutex_);
        told_.push_back(std::move(pieces));
    } catch (...) {
        // Those pieces would be missing from the list, so it fails as when memory runs out
        // while it is made.
        lost_.store(true);
        stopped_.store(true);
        return;
    }
    if (stopped_.load() || scheduled_.exchange(true)) return;
    std::expected<void, std::string> spawned;
    try {
        spawned = pool_.spawn([self = shared_from_this()] { self->build(); });
    } catch (...) {
        spawned = std::unexpected(std::string());
    }
    // Without a thread the strings are simply all made at the hand-over.
    if (!spawned) scheduled_.store(false);
}

void EarlyStrings::keep(Block block) noexcept { kept_ = std::move(block); }

bool EarlyStrings::has_chunks() noexcept {
    std::lock_guard lock(told_mutex_);
    return !told_.empty();
}

bool EarlyStrings::next_chunk() noexcept {
    std::lock_guard lock(told_mutex_);
    if (told_.empty()) return false;
    current_ = std::move(told_.front());
    told_.pop_front();
    next_ = 0;
    return true;
}

void EarlyStrings::build() noexcept {
    for (;;) {
        auto step = [this] { return build_step(); };
        // The interpreter is closing: stay scheduled, so that nobody attaches again.
        if (!process::attach_gate().run_attached(step)) return;
        scheduled_.store(false);
        // Pieces told after the last look found a builder still scheduled and started none.
        if (stopped_.load() || !has_chunks()) return;
        if (scheduled_.exchange(true)) return;
    }
}

bool EarlyStrings::build_step() noexcept {
    PyMutex_Lock(&mutex_);
    int more = 0;
    if (!stopped_.load()) {
        const auto deadline = Clock::now() + attached_stretch;
        more = take_up(&deadline);
        if (more < 0) {
            // Left to the hand-over, which makes the rest and reports what it runs into.
            PyErr_Clear();
            stopped_.store(true);
        }
    }
    PyMutex_Unlock(&mutex_);
    return more > 0;
}

int EarlyStrings::take_up(const Clock::time_point* deadline) {
    char* const block = block_.load();
    if (list_ == nullptr) {
        list_ = PyList_New(0);
        if (list_ == nullptr) return -1;
    }
    for (;;) {
        if (next_ == current_.size()) {
            // A chunk may hold no piece at all: a stretch of nothing but white space.
            if (!next_chunk()) return 0;
            continue;
        }
        const std::size_t stop = std::min(current_.size(), next_ + strings_per_look);
        for (; next_ < stop; ++next_) {
            const Piece piece = current_[next_];
            PyObject* text = ascii_text({block + piece.offset, piece.length});
            if (text == nullptr) return -1;
            const int appended = PyList_Append(list_, text);
            Py_DECREF(text);
            if (appended < 0) return -1;
        }
        const Piece last = current_[next_ - 1];  // the loop above took at least one
        const std::size_t done = std::size_t{last.offset} + last.length;
        if (done - released_ >= release_every)
            released_ = Block::release_range(block, released_, done);
        if (deadline != nullptr && Clock::now() >= *deadline) return 1;
    }
}

PyObject* EarlyStrings::take_list() {
    PyMutex_Lock(&mutex_);
    stopped_.store(true);
    PyObject* list = nullptr;
    if (lost_.load())
        PyErr_NoMemory();
    else if (take_up(nullptr) == 0)
        list = std::exchange(list_, nullptr);
    Py_CLEAR(list_);
    PyMutex_Unlock(&mutex_);
    return list;
}

void EarlyStrings::discard() noexcept {
    PyMutex_Lock(&mutex_);
    stopped_.store(true);
    Py_CLEAR(list_);
    PyMutex_Unlock(&mutex_);
}

}  // namespace quessel::py

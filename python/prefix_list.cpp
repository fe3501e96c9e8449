#include "prefix_list.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#ifdef QUESSEL_TEST_HOOKS
#include <thread>  // the test hook's pause
#endif

#include "test_hooks.hpp"

namespace quessel::py {
namespace {

// Strings made between two looks at the clock: a look costs some 20 ns, 128 small strings
// some 10 us, so the clock is a small share of the work and a stretch overshoots by little.
constexpr std::size_t strings_per_look = 128;

// Bytes made into strings between two looks at the clock, whatever their count: decoding
// 64 KiB of UTF-8 takes well under 0.1 ms, so a stretch of pieces of any size overshoots its
// deadline by at most that.
constexpr std::size_t bytes_per_look = std::size_t{64} << 10;

// Pieces from this size on are made in two steps, the str allocated attached and filled
// detached, so that one huge prefix never holds the interpreter for longer than an
// allocation: copying or decoding 64 KiB is the most a stretch should spend on one string.
constexpr std::size_t large_piece = bytes_per_look;

// The most pages given back in one call: 16 MiB take the kernel about a millisecond.
constexpr std::size_t release_step = std::size_t{16} << 20;

// Strings per chunk kept aside: 2 MiB of pointers, so that each chunk is mapped from the
// kernel and unmapped when freed (see `mapped_from`), and its pages are faulted in one by one
// as strings are kept, never copied. Not 1 MiB: a chunk is written whole, and one kept for
// reuse (`kept_arrays`) would hold all its pages.
constexpr std::size_t aside_chunk = 2 * mapped_from / sizeof(PyObject*);

// Any thread, not attached. Calls `visit` with each code point of `bytes`, valid UTF-8 (checked
// when the reply was read).
template <class Visit>
void for_each_code_point(std::string_view bytes, Visit visit) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    while (p < end) {
        std::uint32_t c = *p;
        if (c < 0x80) {
            ++p;
        } else if (c < 0xE0) {
            c = (c & 0x1F) << 6 | (p[1] & 0x3F);
            p += 2;
        } else if (c < 0xF0) {
            c = (c & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
            p += 3;
        } else {
            c = (c & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
            p += 4;
        }
        visit(c);
    }
}

// Any thread, not attached. Code points and the largest of them in `bytes`, valid UTF-8.
std::pair<std::size_t, std::uint32_t> measure_utf8(std::string_view bytes) noexcept {
    std::size_t count = 0;
    std::uint32_t largest = 0;
    for_each_code_point(bytes, [&](std::uint32_t c) {
        largest = std::max(largest, c);
        ++count;
    });
    return {count, largest};
}

// Any thread, not attached. Decodes `bytes`, valid UTF-8, into `out`, code units of `Unit`.
template <class Unit>
void decode_utf8(std::string_view bytes, Unit* out) noexcept {
    for_each_code_point(bytes, [&](std::uint32_t c) { *out++ = static_cast<Unit>(c); });
}

}  // namespace

void ListMaker::add(char* block, PieceList pieces) noexcept {
    try {
        std::lock_guard lock(mutex_);
        block_ = block;
        if (test_hook_fails(TestFault::told_pieces)) throw std::bad_alloc();
        told_count_ += pieces.size();
        told_.push_back(std::move(pieces));
    } catch (...) {
        // Those pieces would be missing from the list: it fails as when memory runs out while
        // it is made. The lock itself does not fail on the systems we build for.
        std::lock_guard lock(mutex_);
        lost_ = true;
    }
}

void ListMaker::finish(RoutePrefixes prefixes) noexcept {
    std::lock_guard lock(mutex_);
    rest_ = std::move(prefixes);
    finished_ = true;
}

void ListMaker::adopt_block(Block block) noexcept {
    std::lock_guard lock(mutex_);
    adopted_ = std::move(block);
}

bool ListMaker::has_work() noexcept {
    if (closed_ || failed_) return false;
    if (pieces_ != nullptr && next_ < pieces_->size()) return true;
    if (in_rest_ && !aside_.empty()) return true;
    std::lock_guard lock(mutex_);
    return lost_ || !told_.empty() || (finished_ && !in_rest_);
}

void ListMaker::fail() noexcept {
    failed_ = true;
    pieces_ = nullptr;
}

bool ListMaker::next_pieces() noexcept {
    if (in_rest_ || failed_) {
        pieces_ = nullptr;
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        if (lost_) {
            fail();
            return false;
        }
        if (!told_.empty()) {
            current_ = std::move(told_.front());
            told_.pop_front();
            pieces_ = &current_;
            making_ = block_;  // the worker writes it on every chunk it tells
            ascii_ = true;     // only ASCII pieces are told early
            next_ = 0;
            return true;
        }
        if (!finished_) {
            pieces_ = nullptr;
            return false;
        }
    }
    // The reply is complete: every told piece is made, so the count is known.
    current_ = PieceList();
    in_rest_ = true;
    if (!make_final_list()) return false;
    // Nothing is told after `finished_`, seen under the lock above: `block_` no longer changes.
    if (block_ == nullptr) block_ = rest_.text.block.data();
    making_ = block_;
    pieces_ = &rest_.pieces;
    ascii_ = rest_.text.ascii;
    next_ = 0;
    return true;
}

bool ListMaker::make_final_list() noexcept {
    total_count_ = aside_count_ + rest_.pieces.size();
    if (test_hook_fails(TestFault::list)) {
        fail();
        return false;
    }
    list_ = PyList_New(static_cast<Py_ssize_t>(total_count_));
    if (list_ == nullptr) {
        PyErr_Clear();
        fail();
        return false;
    }
    PyObject_GC_UnTrack(list_);
    // The strings of the rest go after those kept aside, which move in a chunk at a time.
    filled_ = aside_count_;
    aside_moved_ = 0;
    return true;
}

void ListMaker::move_aside_chunk() noexcept {
    // Nobody else can see the list yet, and moving pointers changes no reference count: the
    // copy onto the list's fresh pages is made detached. A chunk at a time, since the copy of a
    // large reply's millions takes the drainer milliseconds (a fault per fresh page), and an
    // outcome queued meanwhile is handed over between two chunks. Each chunk goes as soon as it
    // is copied, so that the list's pages and the chunks' are never all resident at once.
    PyObject** const items = PySequence_Fast_ITEMS(list_);
    const std::size_t done = aside_moved_ * aside_chunk;
    const std::size_t count = std::min(aside_chunk, aside_count_ - done);
    PyObject**& chunk = aside_[aside_moved_];
    Py_BEGIN_ALLOW_THREADS
        std::copy_n(chunk, count, items + done);
        deallocate_array(static_cast<void*>(std::exchange(chunk, nullptr)),
                         aside_chunk * sizeof(PyObject*));
    Py_END_ALLOW_THREADS
    if (++aside_moved_ < aside_.size()) return;
    std::vector<PyObject**>().swap(aside_);
    aside_count_ = 0;
    aside_moved_ = 0;
}

#ifdef QUESSEL_TEST_HOOKS
void ListMaker::pause_for_an_outcome(const std::atomic<std::size_t>& outcomes_waiting) noexcept {
    if (PySys_Audit("quessel.test.aside_move", nullptr) < 0) PyErr_Clear();
    Py_BEGIN_ALLOW_THREADS
        const auto give_up = Clock::now() + std::chrono::seconds(10);
        while (outcomes_waiting.load(std::memory_order_relaxed) == 0 && Clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
}
#endif

void ListMaker::free_aside() noexcept {
    for (PyObject** chunk : aside_)
        if (chunk != nullptr)
            deallocate_array(static_cast<void*>(chunk), aside_chunk * sizeof(PyObject*));
    std::vector<PyObject**>().swap(aside_);
}

PyObject* ListMaker::make_text(std::string_view bytes, bool ascii) {
    const auto length = static_cast<Py_ssize_t>(bytes.size());
    // The length goes beside each data(): pieces are not terminated.
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
    if (!ascii) return PyUnicode_DecodeUTF8(bytes.data(), length, "strict");
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
    if (length == 1) return PyUnicode_FromStringAndSize(bytes.data(), 1);  // the shared one
    PyObject* text = PyUnicode_New(length, 127);
    if (text == nullptr) return nullptr;
    std::memcpy(PyUnicode_1BYTE_DATA(text), bytes.data(), bytes.size());
    return text;
}

PyObject* ListMaker::make_large_text(std::string_view bytes, bool ascii) {
    std::size_t count = bytes.size();
    std::uint32_t largest = 127;
    if (!ascii) {
        Py_BEGIN_ALLOW_THREADS
            std::tie(count, largest) = measure_utf8(bytes);
        Py_END_ALLOW_THREADS
    }
    // Attached only for the allocation. A str is not tracked by the collector and nobody else
    // holds this one, so it is filled detached.
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(count), largest);
    if (text == nullptr) return nullptr;
    void* const data = PyUnicode_DATA(text);
    const int kind = PyUnicode_KIND(text);
    Py_BEGIN_ALLOW_THREADS
        if (largest < 0x80)
            std::memcpy(data, bytes.data(), bytes.size());
        else if (kind == PyUnicode_1BYTE_KIND)
            decode_utf8(bytes, static_cast<Py_UCS1*>(data));
        else if (kind == PyUnicode_2BYTE_KIND)
            decode_utf8(bytes, static_cast<Py_UCS2*>(data));
        else
            decode_utf8(bytes, static_cast<Py_UCS4*>(data));
    Py_END_ALLOW_THREADS
    return text;
}

bool ListMaker::keep(PyObject* text) noexcept {
    if (in_rest_) {
        PyList_SET_ITEM(list_, static_cast<Py_ssize_t>(filled_++), text);
        return true;
    }
    const std::size_t slot = aside_count_ % aside_chunk;
    if (slot == 0) {
        try {
            aside_.reserve(aside_.size() + 1);
            aside_.push_back(
                static_cast<PyObject**>(allocate_array(aside_chunk * sizeof(PyObject*))));
        } catch (...) {
            Py_DECREF(text);
            return false;
        }
    }
    aside_.back()[slot] = text;
    ++aside_count_;
    return true;
}

ListMaker::Made ListMaker::make_some(Clock::time_point deadline,
                                     const std::atomic<std::size_t>& outcomes_waiting) {
    if (closed_) return Made::idle;
    for (;;) {
        if (failed_) return Made::failed;
        if (in_rest_ && !aside_.empty()) {
#ifdef QUESSEL_TEST_HOOKS
            if (aside_moved_ == 0 && aside_.size() > 1 && test_hook_pauses(TestPause::aside_move))
                pause_for_an_outcome(outcomes_waiting);
#endif
            move_aside_chunk();
            if (Clock::now() >= deadline || outcomes_waiting.load(std::memory_order_relaxed) != 0)
                return Made::more;
            continue;
        }
        if (pieces_ == nullptr || next_ == pieces_->size()) {
            if (next_pieces()) continue;
            if (failed_) return Made::failed;
            return in_rest_ ? Made::all : Made::idle;
        }
        const PieceList& pieces = *pieces_;
        const std::size_t stop = std::min(pieces.size(), next_ + strings_per_look);
        std::size_t bytes = 0;
        for (; next_ < stop && bytes < bytes_per_look; ++next_) {
            const Piece piece = pieces[next_];
            const std::string_view text{making_ + piece.offset, piece.length};
            PyObject* made = piece.length >= large_piece ? make_large_text(text, ascii_)
                                                         : make_text(text, ascii_);
            if (made == nullptr || !keep(made)) {
                PyErr_Clear();
                fail();
                return Made::failed;
            }
            bytes += piece.length;
        }
        const Piece last = pieces[next_ - 1];  // the loop above took at least one
        const std::size_t done = std::size_t{last.offset} + last.length;
        if (done - released_ >= release_every) {
            // Detached: giving back the pages of one huge piece takes tens of milliseconds.
            // In steps, since the kernel holds the process's map lock for each: a loop thread
            // that maps memory meanwhile waits for one step, never for the whole piece.
            std::size_t released = released_;
            Py_BEGIN_ALLOW_THREADS
                while (released < done) {
                    const std::size_t next = std::min(done, released + release_step);
                    const std::size_t mark = Block::release_range(making_, released, next);
                    if (mark == released) break;  // less than a page left
                    released = mark;
                }
            Py_END_ALLOW_THREADS
            released_ = released;
        }
        // A list just finished is taken now: saying `more` would queue it behind every list
        // being made, a small outcome among them.
        if (in_rest_ && next_ == pieces.size()) continue;
        if (Clock::now() >= deadline || outcomes_waiting.load(std::memory_order_relaxed) != 0)
            return Made::more;
    }
}

PyObject* ListMaker::take_list() {
    closed_ = true;
    PyObject* list = std::exchange(list_, nullptr);
    if (failed_ || list == nullptr || filled_ != total_count_ || !aside_.empty()) {
        Py_XDECREF(list);
        discard();
        return PyErr_NoMemory();
    }
    PyObject_GC_Track(list);
    discard();
    return list;
}

void ListMaker::discard() noexcept {
    closed_ = true;
    pieces_ = nullptr;
    // Those moved already are the list's.
    for (std::size_t i = aside_moved_ * aside_chunk; i < aside_count_; ++i)
        Py_DECREF(aside_[i / aside_chunk][i % aside_chunk]);
    aside_count_ = 0;
    aside_moved_ = 0;
    free_aside();
    // Slots not filled yet are null, which a list's deallocation skips.
    Py_CLEAR(list_);
    // The reply's memory goes now, on this thread, rather than with the last owner; detached,
    // since giving back the pages of a large block takes milliseconds.
    PieceList current = std::move(current_);
    std::deque<PieceList> told;
    RoutePrefixes rest;
    {
        std::lock_guard lock(mutex_);
        told.swap(told_);
        if (finished_) rest = std::move(rest_);
    }
    Py_BEGIN_ALLOW_THREADS
        current = PieceList();
        told.clear();
        rest = RoutePrefixes();
    Py_END_ALLOW_THREADS
}

}  // namespace quessel::py

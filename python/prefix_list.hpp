// Lists: the one maker of a reply's list of str. It makes the strings of the pieces it is told
// while the reply still arrives and of those that come with the last byte, in the same loop,
// attached in stretches that end by the clock and by the bytes made; the list itself is made at
// its final length once the count is known.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "quesselcore/reply.hpp"

namespace quessel::py {

// Block bytes made into strings between two gives-back of the pages done with, so that a large
// reply is never held twice over (once as bytes, once as strings).
inline constexpr std::size_t release_every = std::size_t{1} << 20;

// The maker of one reply's list. The worker tells it pieces (not attached); the hand-over
// thread makes their strings (attached) and takes the list. Its one lock, `mutex_`, guards
// what the worker hands in; everything else is the hand-over thread's alone.
class ListMaker {
public:
    using Clock = std::chrono::steady_clock;

    ListMaker() noexcept = default;
    // Any thread: touches no Python object. What was made is dropped by `discard`, attached,
    // before the last owner lets go; a maker left with strings (the interpreter closed) leaks
    // them on purpose.
    ~ListMaker() = default;
    ListMaker(const ListMaker&) = delete;
    ListMaker& operator=(const ListMaker&) = delete;

    // Worker thread, not attached. `pieces` of the block at `block` arrived, ASCII and final.
    // Without memory to keep them the list fails (MemoryError) when it is handed over.
    void add(char* block, PieceList pieces) noexcept;
    // Worker thread, not attached, once: the reply is complete and `prefixes` holds the pieces
    // not told (all of them, when none was). Nothing is added afterwards.
    void finish(RoutePrefixes prefixes) noexcept;
    // Worker thread, not attached: the watched block was dropped before it was handed out
    // (failure, cancellation); it stays here while the hand-over may still read it.
    void adopt_block(Block block) noexcept;
    // Any thread: whether pieces wait for their strings, or the rest waits to be made.
    bool has_work() noexcept;

    enum class Made {
        more,    // stopped by the clock, by the bytes or by a waiting outcome; more to make
        idle,    // every piece told so far is made; the reply is not complete yet
        all,     // the whole list is made: take it
        failed,  // no memory: take_list raises
    };
    // Hand-over thread, attached. Makes strings until `deadline`, or until `outcomes_waiting`
    // is no longer zero (looked at with the clock). May detach while it fills a large string
    // nobody else can see yet.
    Made make_some(Clock::time_point deadline, const std::atomic<std::size_t>& outcomes_waiting);

    // Hand-over thread, attached, after make_some said `all` or `failed`. The list, tracked
    // by the collector again (new reference), or null with MemoryError set.
    PyObject* take_list();
    // Hand-over thread, attached. Drops whatever was made; nothing is made afterwards.
    void discard() noexcept;

private:
    // Hand-over thread, attached. The str of `bytes` (ASCII or not); new reference, or null
    // with an exception set.
    static PyObject* make_text(std::string_view bytes, bool ascii);
    // The same for a piece too large to make in a stretch: the str is allocated attached and
    // filled detached, before anyone else can see it.
    static PyObject* make_large_text(std::string_view bytes, bool ascii);
    // Hand-over thread, attached. Stores `text` (stolen) in the list or aside. False: failed.
    bool keep(PyObject* text) noexcept;
    // Hand-over thread, attached. Moves on to the next pieces; false when none is there yet.
    bool next_pieces() noexcept;
    // Hand-over thread, attached. Makes the list at its final length once the count is known;
    // the strings kept aside move into it later, a chunk at a time (move_aside_chunk).
    bool make_final_list() noexcept;
    // Hand-over thread, attached. Moves the next chunk kept aside into the list, detached.
    void move_aside_chunk() noexcept;
#ifdef QUESSEL_TEST_HOOKS
    // Hand-over thread, attached. The test hook's pause (TestPause::aside_move).
    static void pause_for_an_outcome(const std::atomic<std::size_t>& outcomes_waiting) noexcept;
#endif
    void fail() noexcept;
    // Any thread. Frees the chunks of `aside_`, whose strings are the list's or were dropped.
    void free_aside() noexcept;

    std::mutex mutex_;  // guards what follows up to `made_`
    std::deque<PieceList> told_;
    std::size_t told_count_ = 0;  // pieces in every chunk told
    bool finished_ = false;       // `rest_` is set and nothing else comes
    bool lost_ = false;           // told pieces could not be kept: the list fails
    char* block_ = nullptr;
    RoutePrefixes rest_;  // written by the worker before `finished_`, read after it
    Block adopted_;       // kept only so that it outlives every read of it

    // The hand-over thread's alone.
    PieceList current_;                  // the told chunk being made
    const PieceList* pieces_ = nullptr;  // `current_` or `rest_.pieces`, null between chunks
    char* making_ = nullptr;             // the block `pieces_` point into, taken under the lock
    bool ascii_ = true;
    bool in_rest_ = false;
    bool failed_ = false;
    bool closed_ = false;
    std::size_t next_ = 0;         // the next piece of `*pieces_`
    std::size_t released_ = 0;     // the block's pages before this were given back
    std::size_t total_count_ = 0;  // known once `in_rest_`
    // Strings made before the count was known, kept out of any list until it is, in chunks of
    // `aside_chunk` that are never moved: growing one array would copy it, attached, onto
    // fresh pages, each of which costs a fault.
    std::vector<PyObject**> aside_;
    std::size_t aside_count_ = 0;
    // Chunks of `aside_` already moved into the list (and freed), once it is made: the strings
    // from `aside_moved_ * aside_chunk` on are still only aside's.
    std::size_t aside_moved_ = 0;
    // Made at its final length, kept out of the garbage collector while it fills: every
    // collection (on any thread, the loop's included) would traverse its millions of slots.
    PyObject* list_ = nullptr;
    std::size_t filled_ = 0;
};

}  // namespace quessel::py

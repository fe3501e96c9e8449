// The strings of a large reply, made while the rest of it still arrives: a pool thread makes
// the strings of the pieces the worker says have arrived, attached in short stretches, so that
// the loop thread is never held up long. The same thread makes the rest once the reply is
// complete, still in stretches, and only then queues the outcome for the hand-over, which takes
// the finished list at once.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "attach_gate.hpp"
#include "quesselcore/blocking_pool.hpp"
#include "quesselcore/reply.hpp"
#include "quesselcore/unique_job.hpp"

namespace quessel::py {

class EarlyStrings : public std::enable_shared_from_this<EarlyStrings> {
public:
    // Strings are made on threads of `pool`, attached through `gate`; both outlive this.
    EarlyStrings(BlockingPool& pool, AttachGate& gate) noexcept : pool_(pool), gate_(gate) {}
    // Any thread, not attached: whatever was made is dropped attached, by take_list or discard.
    ~EarlyStrings() = default;
    EarlyStrings(const EarlyStrings&) = delete;
    EarlyStrings& operator=(const EarlyStrings&) = delete;

    // Worker thread, not attached: what the task's block watcher is told. `pieces` of the
    // block at `block` have arrived and are final; a maker is started if none runs.
    void add_pieces(char* block, PieceList pieces) noexcept;
    // Worker thread, not attached: the block was dropped before it could be handed out
    // (failure, cancellation); it is kept alive here while a maker may still read it.
    void adopt_block(Block block) noexcept;
    // Worker thread, not attached, once the block is complete; nothing is added afterwards.
    // `rest` are the list's last pieces, of the block at `block` (ASCII or not). `made` runs
    // once every string is made (or making them failed: the hand-over then reports it), on the
    // maker's thread or, when no thread can be started, on this one; not attached either way.
    // While the interpreter closes it may never run: what it holds is left behind on purpose.
    void finish(char* block, PieceList rest, bool ascii, UniqueJob made) noexcept;

    // Hand-over thread, attached, after `made` ran: the list of the strings of every piece
    // added, making those not made yet (none, unless making them failed, or `finish` was never
    // called); new reference, tracked by the garbage collector, or null with an exception set.
    // Nothing more is made afterwards.
    PyObject* take_list();
    // Hand-over thread, attached: drops what was made; nothing more is made afterwards.
    void discard() noexcept;

private:
    using Clock = std::chrono::steady_clock;
    struct Chunk {
        PieceList pieces;
        bool ascii = true;
    };

    // Worker thread, not attached: starts a maker; false when no thread can be had.
    bool start_maker() noexcept;
    // Pool thread, not attached: makes strings through the gate until it has caught up, then
    // runs `made_` if it is due.
    void make_in_background() noexcept;
    // Pool thread, attached: one stretch of that. True when there is more to do after a pause.
    bool make_for_a_stretch() noexcept;
    // Any thread, attached, holding `mutex_`: makes the strings of the pieces added so far,
    // until `deadline` if there is one. 1 when stopped by the deadline, 0 when done, -1 with an
    // exception set.
    int make_strings(const Clock::time_point* deadline);
    // Holding `mutex_`: moves the next chunk of added pieces into `current_`; false when none.
    bool next_chunk() noexcept;
    // Any thread: whether a maker has something to do: pieces wait for their strings, or
    // `made_` waits to run.
    bool has_work() noexcept;
    // Maker thread: `made_`, once it is due (every string made, or making them failed).
    UniqueJob take_made() noexcept;

    BlockingPool& pool_;
    AttachGate& gate_;
    std::atomic<char*> block_{nullptr};           // the block's address, stored with each chunk
    std::atomic<bool> maker_scheduled_{false};    // a maker runs or is on its way
    std::atomic<bool> closed_{false};             // taken, discarded, or a maker gave up
    std::atomic<bool> pieces_lost_{false};        // added pieces could not be queued (memory)
    // Written once, by the worker; read by nobody: it only keeps the block's memory until the
    // last owner of this object lets go (the shared_ptr's count orders that last release).
    Block adopted_block_;

    std::mutex chunks_mutex_;  // guards `chunks_` and `made_`: the worker pushes, the maker pops
    std::deque<Chunk> chunks_;
    UniqueJob made_;

    PyMutex mutex_{};  // guards what follows; taken attached, by the maker or the hand-over
    // Kept out of the garbage collector while it grows: every collection (on any thread, the
    // loop's included) would traverse its millions of slots. Tracked when handed out.
    PyObject* list_ = nullptr;
    Chunk current_;             // the chunk whose strings are being made
    std::size_t next_ = 0;      // its next piece
    std::size_t released_ = 0;  // the block's pages before this are given back
};

}  // namespace quessel::py

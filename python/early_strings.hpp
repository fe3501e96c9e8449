// The strings of a large reply, made while the rest of it still arrives: a pool thread makes
// the strings of the pieces the worker says have arrived, attached in short stretches, so that
// little is left to make when the reply is complete and the loop thread is never held up long.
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

    // Hand-over thread, attached, once the worker is done with the block: the list of the
    // strings of every piece it added, making those not made yet; new reference, or null with
    // an exception set. Nothing more is made afterwards.
    PyObject* take_list();
    // Hand-over thread, attached: drops what was made; nothing more is made afterwards.
    void discard() noexcept;

private:
    using Clock = std::chrono::steady_clock;

    // Pool thread, not attached: makes strings through the gate until it has caught up.
    void make_in_background() noexcept;
    // Pool thread, attached: one stretch of that. True when there is more to do after a pause.
    bool make_for_a_stretch() noexcept;
    // Any thread, attached, holding `mutex_`: makes the strings of the pieces added so far,
    // until `deadline` if there is one. 1 when stopped by the deadline, 0 when done, -1 with an
    // exception set.
    int make_strings(const Clock::time_point* deadline);
    // Holding `mutex_`: moves the next chunk of added pieces into `current_`; false when none.
    bool next_chunk() noexcept;
    // Any thread: whether added pieces wait for their strings.
    bool has_chunks() noexcept;

    BlockingPool& pool_;
    AttachGate& gate_;
    std::atomic<char*> block_{nullptr};           // the block's address, stored with each chunk
    std::atomic<bool> maker_scheduled_{false};    // a maker runs or is on its way
    std::atomic<bool> closed_{false};             // taken, discarded, or a maker gave up
    std::atomic<bool> pieces_lost_{false};        // added pieces could not be queued (memory)
    // Written once, by the worker; read by nobody: it only keeps the block's memory until the
    // last owner of this object lets go (the shared_ptr's count orders that last release).
    Block adopted_block_;

    std::mutex chunks_mutex_;  // guards `chunks_`: the worker pushes, the maker pops
    std::deque<PieceList> chunks_;

    PyMutex mutex_{};  // guards what follows; taken attached, by the maker or the hand-over
    PyObject* list_ = nullptr;
    PieceList current_;         // the chunk whose strings are being made
    std::size_t next_ = 0;      // its next piece
    std::size_t released_ = 0;  // the block's pages before this are given back
};

}  // namespace quessel::py

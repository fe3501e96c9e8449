// The strings of a large reply, made while the rest of it still arrives: a pool thread takes
// up the pieces the worker says are ready, attached in short stretches, so that little is left
// to make when the reply is complete and the loop thread is never held up for long.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include "quesselcore/blocking_pool.hpp"
#include "quesselcore/reply.hpp"

namespace quessel::py {

class EarlyStrings : public std::enable_shared_from_this<EarlyStrings> {
public:
    explicit EarlyStrings(BlockingPool& pool) noexcept : pool_(pool) {}
    // Never touches Python: whatever was made is dropped attached, by take_list or discard.
    ~EarlyStrings() = default;
    EarlyStrings(const EarlyStrings&) = delete;
    EarlyStrings& operator=(const EarlyStrings&) = delete;

    // From the worker, not attached (what a BlockWatcher is told).
    void ready(char* block, PieceList pieces) noexcept;
    void keep(Block block) noexcept;

    // Attached, once the worker is done with the block: the list of the strings of every
    // piece it told of, making those not made yet; new reference, or null with an exception
    // set. Nothing more is made afterwards.
    PyObject* take_list();
    // Attached: drops what was made; nothing more is made afterwards.
    void discard() noexcept;

private:
    using Clock = std::chrono::steady_clock;

    // On a pool thread: takes up what is ready until it has caught up.
    void build() noexcept;
    // One stretch of that, attached. True when there is more to do after a pause.
    bool build_step() noexcept;
    // Under the lock, attached: makes the strings of the pieces told so far, until `deadline`
    // if there is one. 1 when stopped by the deadline, 0 when done, -1 with an exception set.
    int take_up(const Clock::time_point* deadline);
    // Moves the next told chunk into `current_`; false when there is none.
    bool next_chunk() noexcept;
    bool has_chunks() noexcept;

    BlockingPool& pool_;
    std::atomic<char*> block_{nullptr};
    std::atomic<bool> scheduled_{false};  // a builder runs or is on its way
    std::atomic<bool> stopped_{false};    // taken or discarded, or a builder gave up
    std::atomic<bool> lost_{false};       // told pieces could not be kept (memory)
    Block kept_;                          // the block, when the worker dropped it

    std::mutex told_mutex_;  // guards `told_`: the worker pushes, the maker pops
    std::deque<PieceList> told_;

    PyMutex mutex_{};  // guards what follows; taken attached
    PyObject* list_ = nullptr;
    PieceList current_;       // the chunk being taken up
    std::size_t next_ = 0;    // its next piece
    std::size_t released_ = 0;  // the block's pages before this are given back
};

}  // namespace quessel::py

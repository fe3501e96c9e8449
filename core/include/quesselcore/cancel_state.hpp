// The query task's one-shot cancellation signal, receiving end.
#pragma once

#include <asio/cancellation_signal.hpp>

namespace quessel {

// Lives on one worker's io_context: `request` and every wait that uses `slot` run on that
// worker's thread, so the flag needs no atomics and `emit` is never called concurrently with
// the operation it cancels (asio's signal is not thread-safe).
class CancelState {
public:
    CancelState() = default;
    CancelState(const CancelState&) = delete;
    CancelState& operator=(const CancelState&) = delete;

    // Looked at whenever the task is about to wait.
    bool requested() const noexcept { return requested_; }

    // Bound to each wait, so a request ends the wait under way.
    asio::cancellation_slot slot() noexcept { return signal_.slot(); }

    // Called on the worker's thread (post it there).
    void request() {
        if (requested_) return;
        requested_ = true;
        signal_.emit(asio::cancellation_type::terminal);
    }

private:
    bool requested_ = false;
    asio::cancellation_signal signal_;
};

}  // namespace quessel

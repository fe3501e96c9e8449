// The one-shot cancellation signal from a call's done callback (the sending end) to its task.
#pragma once

#include <asio/io_context.hpp>

#include <memory>

#include "quesselcore/cancel_state.hpp"
#include "quesselcore/runtime.hpp"

namespace quessel::py {

// Shared, so that a request still on its way finds the state alive after the task ended.
struct CancelSignal {
    // The task's worker: written on the caller's thread before the future is returned, read by
    // the done callback on that same thread (the loop's), so nothing else guards it.
    asio::io_context* worker = nullptr;
    Runtime* runtime = nullptr;  // the worker's runtime, written and read as `worker` is
    CancelState state;  // used only on that worker's thread
};

// Any thread. Sends the signal: the request runs on the task's worker thread, where the waits
// it ends run (the signal is not safe to emit from another thread). `current` is the process's
// runtime as the caller sees it (null when none is built): a task of any other runtime, one
// that a forked child abandoned, is left alone, as its worker is the parent's. Throws
// std::bad_alloc when there is no memory for the request; the done callback catches it.
void send_cancel(std::shared_ptr<CancelSignal> signal, const Runtime* current);

}  // namespace quessel::py

// The query task: the background work that one call of fetch_routes starts.
#pragma once

#include <asio/io_context.hpp>

#include <cstdint>
#include <memory>

#include "handover.hpp"
#include "quesselcore/cancel_state.hpp"
#include "quesselcore/runtime.hpp"

namespace quessel::py {

// The registry's whois service: a constant of the module, never taken from the caller.
inline constexpr const char registry_endpoint[] = "whois.radb.net:43";

// The one-shot cancellation signal between a call's done callback (sending end) and its task.
// Shared, so that a request still on its way finds the state alive after the task ended.
// It also carries the call's Python references to the task, which takes them out when it ends.
struct CancelSignal {
    Runtime* runtime = nullptr;          // the task's runtime, set before the task starts
    asio::io_context* worker = nullptr;  // the task's worker, set before the task starts
    CancelState state;                   // used only on that worker's thread
    Delivery delivery;                   // set before the task starts, taken on its worker
};

// Sends the signal: the request runs on the task's worker thread, where the waits it ends run
// (the signal is not safe to emit from another thread). Any thread may call it. A task of a
// runtime that a forked child abandoned is left alone: its worker is the parent's.
void send_cancel(std::shared_ptr<CancelSignal> signal);

// A query task, created for an AS number and started once.
class QueryTask {
public:
    explicit QueryTask(std::int32_t asn) noexcept : asn_(asn) {}

    // Starts the task on one of the runtime's workers, detached: nothing waits for it. It
    // connects, fetches, closes the connection, then hands its outcome (or, when cancelled,
    // only the references of `delivery`) over to the hand-over.
    void start(Runtime& runtime, std::shared_ptr<CancelSignal> signal, Delivery delivery) &&;

private:
    std::int32_t asn_;
};

}  // namespace quessel::py

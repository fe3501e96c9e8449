// The query task: the background work that one call of fetch_routes starts.
#pragma once

#include <asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <utility>

#include "cancel_signal.hpp"
#include "delivery.hpp"
#include "quesselcore/runtime.hpp"

namespace quessel::py {

// The registry's whois service: a constant of the module, never taken from the caller.
inline constexpr const char registry_endpoint[] = "whois.radb.net:43";

// What a call and its task share: the cancellation signal, which the call's done callback
// holds too (through an aliasing pointer, so it reaches nothing else), and the call's Python
// references, given when the link is made and taken out by the task on its worker when it ends.
struct TaskLink {
    explicit TaskLink(Delivery call) noexcept : delivery(std::move(call)) {}

    CancelSignal cancel;
    // Made on the caller's thread before the task is posted (the post orders it before the
    // worker's reads), then used only on the worker; released by the caller if the task never
    // starts.
    Delivery delivery;
};

// A query task, created for an AS number and started once.
class QueryTask {
public:
    explicit QueryTask(std::int32_t asn) noexcept : asn_(asn) {}

    // Caller's thread, attached (it touches no Python object). Starts the task on one of the
    // runtime's workers, detached: nothing waits for it. It connects, fetches, closes the
    // connection, then hands its outcome (or, when cancelled, only the references of
    // the link's delivery) over to the hand-over. A C++ exception that escapes the task (memory)
    // is caught by its completion and ends it as an unexpected failure. When the task cannot
    // be posted (memory), the delivery's references are released here and the exception goes
    // on to the caller.
    void start(Runtime& runtime, std::shared_ptr<TaskLink> link) &&;

private:
    std::int32_t asn_;
};

}  // namespace quessel::py

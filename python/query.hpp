// The query object: one per call of fetch_routes, made on the caller's thread, holding what the
// call needs for its whole life; and the hand-over's queue, which holds these objects
// themselves, so that queuing one never allocates and never fails.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "prefix_list.hpp"
#include "quesselcore/cancel_state.hpp"
#include "quesselcore/errors.hpp"
#include "quesselcore/runtime.hpp"
#include "quesselcore/unique_job.hpp"

namespace quessel::py {

// What a query task ends with, as native data made off the interpreter: the prefixes, a
// failure, or nothing (cancelled: the core's `Cancelled`, the same name on both floors). The
// hand-over makes the Python objects.
enum class FailureKind {
    connect,  // the connection to the registry could not be made
    fetch,    // the query or its reply failed
    abort,    // the task ended unexpectedly (the registry closed without replying, ...)
};

// A failure with its whole message; failures.hpp makes both.
struct Failure {
    FailureKind kind;
    std::string message;
};

// Cancelled: the task was cancelled, there is no outcome, only references to let go of.
using Outcome = std::variant<Cancelled, RoutePrefixes, Failure>;

// The registry's whois service: a constant of the module, never taken from the caller.
inline constexpr const char registry_endpoint[] = "whois.radb.net:43";

class HandOverQueue;

// Shared by the call's done callback, its task, and the hand-over's queue while it is queued.
// Its Python references are touched only attached: taken on the caller's thread, let go by
// the hand-over (or by the caller when the task never starts); anything else that drops them
// leaks them on purpose (the interpreter is closing).
class Query {
public:
    // Caller's thread, attached. Takes over three new references.
    Query(std::int32_t asn, PyObject* future, PyObject* loop, PyObject* context) noexcept
        : asn(asn), future_(future), loop_(loop), context_(context) {}
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    const std::int32_t asn;

    // Borrowed; read attached, by the hand-over (null once released).
    PyObject* future() const noexcept { return future_; }
    PyObject* loop() const noexcept { return loop_; }
    // Attached (hand-over, or the caller when the task never starts). Lets go of every
    // reference and of the strings made; idempotent.
    void release() noexcept;

    // Cancellation. `worker` and `runtime` are written on the caller's thread before the task
    // is posted and read by the done callback on that same thread (the loop's); `cancel` is
    // used only on that worker's thread.
    asio::io_context* worker = nullptr;
    Runtime* runtime = nullptr;
    CancelState cancel;

    // The maker of its list: told pieces by the worker, made by the hand-over thread.
    ListMaker maker;
    // Written by the worker once, before the query is queued for delivery; read after by the
    // hand-over thread (the queue's lock orders the two).
    Outcome outcome = Cancelled{};
    // The job that starts a drainer when this query's outcome or pieces find none, made on the
    // caller's thread so that handing the outcome over allocates nothing; used (moved out) by
    // the worker at most once.
    UniqueJob drainer_job;

private:
    friend class HandOverQueue;

    PyObject* future_;
    PyObject* loop_;
    PyObject* context_;

    // The query's places in the hand-over's two queues, guarded by that queue's lock. A
    // queued query holds itself (`held_*`): copying a shared pointer does not allocate.
    Query* next_ready_ = nullptr;
    Query* next_making_ = nullptr;
    std::shared_ptr<Query> held_ready_;
    std::shared_ptr<Query> held_making_;
    bool delivering_ = false;  // taken from `ready`: its list goes on in `making`
};

// Loop thread, attached (any thread in free threading). Sends the cancellation signal: the
// request runs on the task's worker, where the waits it ends run (asio's signal is not safe to
// emit from another thread). `current` is the process's runtime as the caller sees it: a task
// of another one, which a forked child abandoned, is left alone. Throws std::bad_alloc when
// there is no memory for the request.
void send_cancel(std::shared_ptr<Query> query, const Runtime* current);

// The hand-over's queue: outcomes waiting for delivery (`ready`), and lists being made
// (`making`, in the order they began: one list at a time, see docs/design.md). One thread
// drains both; the queue knows whether one does or is on its way. Intrusive, so a push never
// fails. A member of the per-process state, never destroyed.
class HandOverQueue {
public:
    // Worker thread, not attached. Queues `query`, its outcome set, for delivery. True when
    // no drainer is there: the caller must start one.
    [[nodiscard]] bool push_ready(const std::shared_ptr<Query>& query) noexcept;
    // Worker thread, not attached. Queues `query`, whose maker was told pieces, for making,
    // unless it is queued already. True when the caller must start a drainer.
    [[nodiscard]] bool push_making(const std::shared_ptr<Query>& query) noexcept;

    // Drainer, attached or not. The next outcome to deliver, or null.
    std::shared_ptr<Query> take_ready() noexcept;
    // Drainer. The list being made now (the first in `making`), or null.
    std::shared_ptr<Query> first_making() noexcept;
    // Drainer. `query` (taken from `ready`) goes on making its list in `making`.
    void keep_making(const std::shared_ptr<Query>& query) noexcept;
    // Drainer. `query`, first in `making`, leaves it unless its maker has work again (the
    // worker told it more meanwhile). Whether it was delivering (taken from `ready`).
    bool leave_making(Query& query) noexcept;
    // Drainer. When both queues are empty (with `waited_first`, and were so at the end of the
    // drainer's last wait too), the drainer stops: true. The next push then asks for a new one.
    bool stop_if_empty(bool waited_first) noexcept;
    // Drainer, not attached, between two stretches: while both queues are empty, waits for a
    // push for at most `limit`.
    void wait_for_push(std::chrono::microseconds limit) noexcept;
    // Worker, after push_* asked for a drainer that could not be started: the next push asks
    // again.
    void drainer_not_started() noexcept;

    // Any thread. Outcomes waiting in `ready`: a maker yields the turn when there are some.
    const std::atomic<std::size_t>& ready_count() const noexcept { return ready_count_; }

    // In a forked child, inside fork(): the queued queries belong to the parent's threads and
    // loops; they are abandoned (leaked), and the lock is made anew. No lock, no allocation.
    void forget_in_forked_child() noexcept;

private:
    std::mutex mutex_;  // guards what follows, and each query's places
    Query* ready_head_ = nullptr;
    Query* ready_tail_ = nullptr;
    Query* making_head_ = nullptr;
    Query* making_tail_ = nullptr;
    bool draining_ = false;
    bool waiting_ = false;  // the drainer waits for a push (wait_for_push)
    bool waited_ = false;   // and has waited since it last found both queues empty
    std::condition_variable pushed_;
    std::atomic<std::size_t> ready_count_{0};  // written under mutex_, read anywhere
};

}  // namespace quessel::py

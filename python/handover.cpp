#include "handover.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <string>
#include <utility>

#include "failures.hpp"
#include "loop_callbacks.hpp"
#include "refs.hpp"
#include "test_hooks.hpp"
#include "unraisable.hpp"

namespace quessel::py {
namespace {

using Clock = std::chrono::steady_clock;

// One stretch delivers at most this many outcomes, besides its clock (attached_stretch): a
// delivery of a small outcome takes some 10 us, so 64 keep a stretch near its length even
// when the clock is coarse.
constexpr int outcomes_per_stretch = 64;

// A drainer that could not be started is tried again after these pauses, doubling: soon
// enough that an outcome does not wait for another one, rare enough not to spin when threads
// run out.
constexpr auto first_retry = std::chrono::milliseconds(1);
constexpr auto last_retry = std::chrono::seconds(1);

// Drainer, attached. Tells audit hooks where a stretch begins and ends (sys.addaudithook):
// the order of stretches and of other threads' work shows what waited for what.
void audit_stretch(const char* edge) noexcept {
    if (PySys_Audit("quessel.stretch", "s", edge) < 0) report_unraisable();
}

// Drainer, attached. Schedules the completion of `query` with `value` through the future's
// `method`, then lets go of the query's references. Exceptions nobody can receive are
// reported; the outcome is then dropped and the future stays as it is.
void complete(ProcessState& state, const Names& names, Query& query, PyObject* method,
              Ref value) {
    if (!value) {
        // No memory for the value: the caller gets the MemoryError rather than a future that
        // never completes.
        if (!PyErr_Occurred()) PyErr_NoMemory();
        value = Ref::steal(PyErr_GetRaisedException());
        method = names.set_exception;
    }
    Ref bound = Ref::steal(PyObject_GetAttr(query.future(), method));
    if (!bound || schedule_completer(state, names, query.loop(), query.future(), bound.get(),
                                     value.get()) < 0)
        report_unraisable();
    // The value and the bound method go before the query's references: nothing of the outcome
    // outlives the hand-over here.
    bound = Ref();
    value = Ref();
    query.release();
}

// Drainer, attached. Completes `query` with its finished (or failed) list.
void complete_list(ProcessState& state, Query& query) {
    const Names* names = state.names();
    if (names == nullptr) {
        report_unraisable();
        query.release();
        return;
    }
    complete(state, *names, query, names->set_result, Ref::steal(query.maker.take_list()));
}

// Drainer, attached. An outcome taken from `ready`: unless it is cancelled, its value is
// made (a list that needs more stretches goes on in `making`) and its completion scheduled.
void deliver(ProcessState& state, const std::shared_ptr<Query>& taken, Clock::time_point deadline) {
    Query& query = *taken;
    if (std::holds_alternative<Cancelled>(query.outcome)) {
        query.release();
        return;
    }
    const Names* names = state.names();
    if (names == nullptr) {
        report_unraisable();
        query.release();
        return;
    }
    Ref result = Ref::steal(PyObject_CallMethodNoArgs(query.future(), names->cancelled));
    int cancelled = result ? PyObject_IsTrue(result.get()) : -1;
    result = Ref();
    if (cancelled < 0) {
        report_unraisable();
        cancelled = 0;
    }
    if (cancelled) {
        query.release();
        return;
    }
    if (auto* failure = std::get_if<Failure>(&query.outcome)) {
        complete(state, *names, query, names->set_exception,
                 Ref::steal(make_exception(state, *failure)));
        return;
    }
    HandOverQueue& queue = state.hand_over_queue();
    if (query.maker.make_some(deadline, queue.ready_count()) == ListMaker::Made::more) {
        queue.keep_making(taken);
        return;
    }
    complete_list(state, query);
}

// Drainer, attached. One stretch: outcomes first, then the first list in `making`, until the
// clock says so. False when both queues are empty (the drainer stops) or the interpreter is
// closing.
bool drain_stretch(ProcessState& state) noexcept {
    audit_stretch("begin");
    HandOverQueue& queue = state.hand_over_queue();
    const auto deadline = Clock::now() + attached_stretch;
    int delivered = 0;
    bool more = true;
    for (;;) {
        if (state.gate().closing()) {
            more = false;
            break;
        }
        if (std::shared_ptr<Query> query = queue.take_ready()) {
            deliver(state, query, deadline);
            if (++delivered >= outcomes_per_stretch || Clock::now() >= deadline) break;
            continue;
        }
        if (std::shared_ptr<Query> query = queue.first_making()) {
            const ListMaker::Made made = query->maker.make_some(deadline, queue.ready_count());
            if (made != ListMaker::Made::more && queue.leave_making(*query))
                complete_list(state, *query);
            if (Clock::now() >= deadline) break;
            continue;
        }
        if (queue.stop_if_empty()) {
            more = false;
            break;
        }
    }
    audit_stretch("end");
    return more;
}

// Drainer (a pool thread), not attached: runs until both queues are empty. Once the
// interpreter is closing nothing is touched: what is queued stays there, its references leaked
// on purpose, and the queue still counts this thread as draining, so no other one attaches.
void drain(ProcessState& state) noexcept {
    auto stretch = [&state] { return drain_stretch(state); };
    state.gate().run_attached(stretch);
}

// Any thread, not attached; the queue counts a drainer as on its way. Starts it on a pool
// thread. When none can be had, tries again after `retry` on a runtime worker, so that the
// outcomes already queued are handed over without waiting for another one.
void start_drainer(ProcessState& state, std::chrono::milliseconds retry) noexcept {
    Runtime* runtime = state.runtime_if_built();
    std::expected<void, std::string> spawned = std::unexpected(std::string("no runtime"));
    try {
        if (test_hook_fails(TestFault::first_drainer_spawn))
            spawned = std::unexpected(std::string("test hook"));
        else if (runtime != nullptr)
            spawned = runtime->blocking().spawn([&state] { drain(state); });
    } catch (...) {
        spawned = std::unexpected(std::string("out of memory"));
    }
    if (spawned) return;
    if (retry == first_retry)
        std::fprintf(stderr, "quessel: cannot start a thread for the hand-over: %s; trying again\n",
                     spawned.error().c_str());
    const auto next = std::min<std::chrono::milliseconds>(retry * 2, last_retry);
    UniqueJob again;
    try {
        again = [&state, next] { start_drainer(state, next); };
    } catch (...) {
    }
    if (runtime != nullptr && again && runtime->run_after(retry, std::move(again))) return;
    // Not even a timer: the outcomes stay queued, and the next one handed over tries again.
    state.hand_over_queue().drainer_not_started();
    std::fputs("quessel: no memory to try again; the hand-over waits for the next outcome\n",
               stderr);
}

}  // namespace

void hand_over(ProcessState& state, const std::shared_ptr<Query>& query) noexcept {
    if (state.hand_over_queue().push_ready(query)) start_drainer(state, first_retry);
}

void pieces_told(ProcessState& state, const std::shared_ptr<Query>& query) noexcept {
    if (state.hand_over_queue().push_making(query)) start_drainer(state, first_retry);
}

}  // namespace quessel::py

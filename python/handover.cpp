#include "handover.hpp"

#include <chrono>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>

#include "early_strings.hpp"
#include "failures.hpp"
#include "loop_callbacks.hpp"
#include "outcome_queue.hpp"
#include "prefix_list.hpp"
#include "process_state.hpp"
#include "refs.hpp"
#include "unraisable.hpp"

namespace quessel::py {
namespace {

// One attachment delivers at most this many outcomes, or goes on for about attached_stretch,
// before it lets the loop thread (and anyone else) have the interpreter.
constexpr int outcomes_per_attachment = 64;

// Hand-over thread, attached. The steps after the cancelled check: make the value, fetch the
// bound method and schedule the completer on the loop. Returns -1 with an exception set.
int complete_on_loop(const Names& names, Delivery& delivery, Outcome& outcome) {
    Ref value;
    PyObject* method = names.set_result;
    if (auto* prefixes = std::get_if<RoutePrefixes>(&outcome)) {
        value = Ref::steal(make_list(*prefixes, delivery.early_strings()));
    } else {
        value = Ref::steal(make_exception(std::get<Failure>(outcome)));
        method = names.set_exception;
    }
    if (!value) {
        // No memory for the value: the caller gets the MemoryError rather than a future that
        // never completes.
        if (!PyErr_Occurred()) PyErr_NoMemory();
        value = Ref::steal(PyErr_GetRaisedException());
        method = names.set_exception;
    }

    Ref complete = Ref::steal(PyObject_GetAttr(delivery.future(), method));
    if (!complete) return -1;
    return schedule_completer(names, delivery.loop(), delivery.future(), complete.get(),
                              value.get());
}

// Hand-over thread, attached. One outcome through every step of the hand-over. Exceptions
// nobody can receive are reported (never acted on: a SystemExit does not end the process from
// here); the outcome is then dropped and the future stays as it is.
void deliver(HandoverItem& item) {
    if (!std::holds_alternative<NoOutcome>(item.outcome)) {
        const Names* names = process_state().names();
        if (names == nullptr) {
            report_unraisable();
        } else {
            Ref result =
                Ref::steal(PyObject_CallMethodNoArgs(item.delivery.future(), names->cancelled));
            int cancelled = result ? PyObject_IsTrue(result.get()) : -1;
            if (cancelled < 0) {
                report_unraisable();
                cancelled = 0;
            }
            if (!cancelled && complete_on_loop(*names, item.delivery, item.outcome) < 0) {
                report_unraisable();
            }
        }
    }
    item.delivery.release();
    item.outcome = NoOutcome{};
}

// Hand-over thread, attached. One attachment's share of the queue. False when the queue is
// empty or the interpreter is closing.
bool drain_some(OutcomeQueue& queue) noexcept {
    AttachGate& gate = process_state().gate;
    const auto deadline = std::chrono::steady_clock::now() + attached_stretch;
    for (int delivered = 0; delivered < outcomes_per_attachment; ++delivered) {
        if (gate.closing()) return false;
        std::optional<HandoverItem> item = queue.take();
        if (!item) return false;
        deliver(*item);
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    return true;
}

// Hand-over thread (a pool thread), not attached: runs until `queue` is empty. Once the
// interpreter is closing, nothing is touched: what is queued stays there, its references
// leaked on purpose, and the queue still counts this thread as draining, so no other thread is
// sent to attach.
void drain(OutcomeQueue& queue) noexcept {
    auto step = [&queue] { return drain_some(queue); };
    process_state().gate.run_attached(step);
}

}  // namespace

void hand_over(BlockingPool& pool, Delivery delivery, Outcome outcome) noexcept {
    OutcomeQueue* const queue = process_state().outcome_queue();
    HandoverItem item{std::move(delivery), std::move(outcome)};
    switch (queue != nullptr ? queue->push(item) : OutcomeQueue::Pushed::no_memory) {
    case OutcomeQueue::Pushed::queued:
        return;
    case OutcomeQueue::Pushed::no_memory: {
        std::fputs("quessel: no memory to hand an outcome over; its future stays pending\n",
                   stderr);
        // The item is left as it was. Strings still being made from the reply keep reading
        // its block: it goes to them.
        EarlyStrings* early = item.delivery.early_strings();
        auto* prefixes = std::get_if<RoutePrefixes>(&item.outcome);
        if (early != nullptr && prefixes != nullptr)
            early->adopt_block(std::move(prefixes->text.block));
        return;
    }
    case OutcomeQueue::Pushed::start_drainer:
        break;
    }

    std::expected<void, std::string> spawned;
    try {
        spawned = pool.spawn([queue] { drain(*queue); });
    } catch (...) {
        spawned = std::unexpected(std::string("out of memory"));
    }
    if (!spawned) {
        // The outcomes stay queued; the next one handed over tries again to start a thread.
        queue->drainer_not_started();
        std::fprintf(stderr, "quessel: cannot start a thread for the hand-over: %s\n",
                     spawned.error().c_str());
    }
}

}  // namespace quessel::py

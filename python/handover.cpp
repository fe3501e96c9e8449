#include "handover.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "early_strings.hpp"
#include "failures.hpp"
#include "loop_callbacks.hpp"
#include "outcome_queue.hpp"
#include "prefix_list.hpp"
#include "process_state.hpp"
#include "refs.hpp"
#include "test_hooks.hpp"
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
    if (!std::holds_alternative<Cancelled>(item.outcome)) {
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
    item.outcome = Cancelled{};
}

// Hand-over thread, attached. One attachment's share of the queue. False when the queue is
// empty or the interpreter is closing.
bool drain_some(OutcomeQueue& queue) noexcept {
    AttachGate& gate = process_state().gate();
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

// Lists of at least this many prefixes are made apart, in stretches, before their outcome is
// queued: fewer are made within one delivery, in well under attached_stretch.
constexpr std::size_t made_apart_from = 16384;

// A drainer that could not be started is tried again after these pauses, doubling.
constexpr auto first_retry = std::chrono::milliseconds(1);
constexpr auto last_retry = std::chrono::seconds(1);

// Hand-over thread (a pool thread), not attached: runs until `queue` is empty. Once the
// interpreter is closing, nothing is touched: what is queued stays there, its references
// leaked on purpose, and the queue still counts this thread as draining, so no other thread is
// sent to attach.
void drain(OutcomeQueue& queue) noexcept {
    auto step = [&queue] { return drain_some(queue); };
    process_state().gate().run_attached(step);
}

// Any thread, not attached; the queue counts a drainer as on its way. Starts it on a pool
// thread. When none can be had, tries again after `retry` on a runtime worker, so that the
// outcomes already queued are handed over without waiting for another one.
void start_drainer(BlockingPool& pool, OutcomeQueue& queue,
                   std::chrono::milliseconds retry) noexcept {
    std::expected<void, std::string> spawned;
    try {
        if (test_hook_fails(TestFault::first_drainer_spawn))
            spawned = std::unexpected(std::string("test hook"));
        else
            spawned = pool.spawn([&queue] { drain(queue); });
    } catch (...) {
        spawned = std::unexpected(std::string("out of memory"));
    }
    if (spawned) return;
    if (retry == first_retry)
        std::fprintf(stderr, "quessel: cannot start a thread for the hand-over: %s; trying again\n",
                     spawned.error().c_str());
    Runtime* runtime = process_state().runtime_if_built();
    const auto next = std::min<std::chrono::milliseconds>(retry * 2, last_retry);
    UniqueJob again;
    try {
        again = [&pool, &queue, next] { start_drainer(pool, queue, next); };
    } catch (...) {
    }
    if (runtime != nullptr && again && runtime->run_after(retry, std::move(again))) return;
    // Not even a timer: the outcomes stay queued, and the next one handed over tries again.
    queue.drainer_not_started();
    std::fputs("quessel: no memory to try again; the hand-over waits for the next outcome\n",
               stderr);
}

// Worker or maker thread, not attached. Queues `item` and makes sure a pool thread drains the
// queue; `item` is left as it was when there is no memory to queue it.
void queue_outcome(BlockingPool& pool, HandoverItem& item) noexcept {
    OutcomeQueue* const queue = process_state().outcome_queue();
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
        start_drainer(pool, *queue, first_retry);
        return;
    }
}

// What a maker runs once the list of an outcome is made (maker or worker thread, not
// attached): the outcome goes to the hand-over.
struct QueueWhenMade {
    BlockingPool* pool;
    HandoverItem item;
    void operator()() noexcept { queue_outcome(*pool, item); }
};

}  // namespace

void hand_over(BlockingPool& pool, Delivery delivery, Outcome outcome) noexcept {
    HandoverItem item{std::move(delivery), std::move(outcome)};
    auto* prefixes = std::get_if<RoutePrefixes>(&item.outcome);
    if (prefixes == nullptr) return queue_outcome(pool, item);
    EarlyStrings* early = item.delivery.early_strings();
    if (early == nullptr && prefixes->text.watched == 0 && prefixes->size() >= made_apart_from)
        early = item.delivery.start_early_strings(pool, process_state().gate());
    if (early == nullptr) return queue_outcome(pool, item);

    // The rest of the list is made in stretches by the reply's maker, and the outcome queued
    // only then: the hand-over's own step stays short, and so does the loop's wait.
    char* const block = prefixes->text.block.data();
    const bool ascii = prefixes->text.ascii;
    PieceList rest = std::exchange(prefixes->pieces, PieceList());
    QueueWhenMade when_made{&pool, std::move(item)};
    UniqueJob made;
    try {
        made = UniqueJob(std::move(when_made));  // leaves `when_made` as it was if it throws
    } catch (...) {
        std::get<RoutePrefixes>(when_made.item.outcome).pieces = std::move(rest);
        return queue_outcome(pool, when_made.item);
    }
    early->finish(block, std::move(rest), ascii, std::move(made));
}

}  // namespace quessel::py

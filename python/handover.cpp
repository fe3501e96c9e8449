#include "handover.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <optional>

#include "callbacks.hpp"
#include "prefix_list.hpp"
#include "process_state.hpp"
#include "refs.hpp"

namespace quessel::py {
namespace {

// One attachment serves at most this many outcomes, or for about this long, before it lets the
// loop thread (and anyone else) have the interpreter.
constexpr int outcomes_per_attachment = 64;

struct Item {
    Delivery delivery;
    Outcome outcome;
};

// Outcomes waiting for the hand-over. Workers push; the one pool thread that is draining pops.
// `draining` says whether such a thread exists (or is on its way), so that workers start a new
// one only when none is there: a thread that finds the queue empty clears it under the lock.
struct Queue {
    std::mutex mutex;
    std::deque<Item> items;
    bool draining = false;
};

// Never destroyed: pool threads may still use it while the process exits.
Queue& queue() {
    static Queue* const instance = new Queue;
    return *instance;
}

std::optional<Item> take() {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    if (q.items.empty()) {
        q.draining = false;
        return std::nullopt;
    }
    Item item = std::move(q.items.front());
    q.items.pop_front();
    return item;
}

// The steps of the hand-over after the cancelled check: make the value, fetch the bound method
// and schedule the completer on the loop. Returns -1 with an exception set.
int schedule(const process::Names& names, Delivery& delivery, Outcome& outcome) {
    Ref value;
    PyObject* method = names.set_result;
    if (auto* prefixes = std::get_if<RoutePrefixes>(&outcome)) {
        value = Ref::steal(make_list(*prefixes, delivery.early()));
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
    Ref completer = Ref::steal(new_completer());
    if (!completer) return -1;
    PyObject* arguments[] = {delivery.loop(), completer.get(), delivery.future(),
                             complete.get(), value.get(), Py_None};
    Ref scheduled = Ref::steal(PyObject_VectorcallMethod(
        names.call_soon_threadsafe, arguments, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET,
        names.context_keyword));
    return scheduled ? 0 : -1;
}

// One outcome through every step of the hand-over, attached. Exceptions nobody can receive
// are printed; the outcome is then dropped and the future stays as it is.
void serve(Item& item) {
    if (!std::holds_alternative<NoOutcome>(item.outcome)) {
        const process::Names* names = process::names();
        if (names == nullptr) {
            PyErr_PrintEx(1);
        } else {
            Ref result =
                Ref::steal(PyObject_CallMethodNoArgs(item.delivery.future(), names->cancelled));
            int cancelled = result ? PyObject_IsTrue(result.get()) : -1;
            if (cancelled < 0) {
                PyErr_PrintEx(1);
                cancelled = 0;
            }
            if (!cancelled && schedule(*names, item.delivery, item.outcome) < 0) {
                PyErr_PrintEx(1);
            }
        }
    }
    item.delivery.release();
    item.outcome = NoOutcome{};
}

// One attachment's share of the queue. False when the queue is empty or the interpreter is
// closing.
bool drain_some() noexcept {
    const auto deadline = std::chrono::steady_clock::now() + attached_stretch;
    for (int served = 0; served < outcomes_per_attachment; ++served) {
        if (process::attach_gate().closing()) return false;
        std::optional<Item> item = take();
        if (!item) return false;
        serve(*item);
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    return true;
}

// Runs on a pool thread until the queue is empty. Once the interpreter is closing, nothing is
// touched: what is queued stays there, its references leaked on purpose, and `draining` stays
// set, so no other thread is sent to attach.
void drain() noexcept {
    auto step = [] { return drain_some(); };
    process::attach_gate().run_attached(step);
}

}  // namespace

EarlyStrings* Delivery::early(BlockingPool& pool) noexcept {
    if (!early_) {
        try {
            early_ = std::make_shared<EarlyStrings>(pool);
        } catch (...) {
            return nullptr;
        }
    }
    return early_.get();
}

void Delivery::release() noexcept {
    Py_CLEAR(future_);
    Py_CLEAR(loop_);
    Py_CLEAR(context_);
    if (early_) {
        early_->discard();
        early_.reset();
    }
}

void hand_over(BlockingPool& pool, Delivery delivery, Outcome outcome) noexcept {
    Queue& q = queue();
    bool start_thread = false;
    Item item{std::move(delivery), std::move(outcome)};
    try {
        std::lock_guard lock(q.mutex);
        q.items.push_back(std::move(item));
        start_thread = !std::exchange(q.draining, true);
    } catch (...) {
        std::fputs("quessel: no memory to hand an outcome over; its future stays pending\n",
                   stderr);
        // The item is left as it was. Strings still being made from the reply keep reading
        // its block: it goes to them.
        EarlyStrings* early = item.delivery.early();
        auto* prefixes = std::get_if<RoutePrefixes>(&item.outcome);
        if (early != nullptr && prefixes != nullptr) early->keep(std::move(prefixes->text.block));
        return;
    }
    if (!start_thread) return;

    std::expected<void, std::string> spawned;
    try {
        spawned = pool.spawn(drain);
    } catch (...) {
        spawned = std::unexpected(std::string("out of memory"));
    }
    if (!spawned) {
        // The outcomes stay queued; the next one handed over tries again to start a thread.
        {
            std::lock_guard lock(q.mutex);
            q.draining = false;
        }
        std::fprintf(stderr, "quessel: cannot start a thread for the hand-over: %s\n",
                     spawned.error().c_str());
    }
}

}  // namespace quessel::py

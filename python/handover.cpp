#include "handover.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "callbacks.hpp"
#include "process_state.hpp"
#include "refs.hpp"

namespace quessel::py {
namespace {

// One attachment serves at most this many outcomes, or for about this long, before it lets the
// loop thread (and anyone else) have the interpreter.
constexpr int outcomes_per_attachment = 64;
constexpr auto time_per_attachment = std::chrono::milliseconds(1);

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

// Made on first use and never destroyed: pool threads may still use it while the process
// exits. A forked child abandons its parent's (forget_hand_overs_in_forked_child) and makes
// its own.
std::atomic<Queue*> queue_slot{nullptr};

// Null when there is no memory for it.
Queue* queue() noexcept {
    if (Queue* current = queue_slot.load(std::memory_order_acquire)) return current;
    Queue* made = nullptr;
    try {
        made = new Queue;
    } catch (...) {
        return nullptr;
    }
    Queue* expected = nullptr;
    if (queue_slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
        return made;
    }
    delete made;
    return expected;
}

// Only a thread sent by hand_over takes: the queue exists by then.
std::optional<Item> take() {
    Queue& q = *queue_slot.load(std::memory_order_acquire);
    std::lock_guard lock(q.mutex);
    if (q.items.empty()) {
        q.draining = false;
        return std::nullopt;
    }
    Item item = std::move(q.items.front());
    q.items.pop_front();
    return item;
}

// Block bytes consumed between two releases of the consumed memory.
constexpr std::size_t release_every = std::size_t{1} << 20;

// The str of a piece of the block.
PyObject* piece_text(std::string_view bytes, bool ascii) {
    return ascii ? ascii_text(bytes)
                 : PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                        "strict");
}

// Appends the strings of `pieces` of `text` to `list`. Returns -1 with an exception set.
int append_pieces(PyObject* list, std::string_view text, const PieceList& pieces, bool ascii) {
    for (const Piece piece : pieces) {
        Ref item = Ref::steal(piece_text(text.substr(piece.offset, piece.length), ascii));
        if (!item || PyList_Append(list, item.get()) < 0) return -1;
    }
    return 0;
}

// The list of a reply that was watched: the strings of the watched start (made early, as far
// as they were), then those of the pieces after it.
PyObject* make_watched_list(RoutePrefixes& prefixes, EarlyStrings* early) {
    const std::string_view text = prefixes.text.view();
    Ref list;
    if (early != nullptr) {
        list = Ref::steal(early->take_list());
        if (!list) return nullptr;
    } else {
        // There was no memory for early strings: the watched start is split here.
        list = Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        PieceList pieces;
        try {
            pieces = split_ascii_white_space(text.substr(0, prefixes.text.watched));
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
        if (append_pieces(list.get(), text, pieces, true) < 0) return nullptr;
    }
    prefixes.release_before(0);
    if (append_pieces(list.get(), text, prefixes.pieces, prefixes.text.ascii) < 0) return nullptr;
    return list.release();
}

// Returns a new list of the prefixes, or null with an exception set. The reply's memory is
// given back as the strings are made, so a large reply is never held twice over; the prefixes
// are consumed either way.
PyObject* make_list(RoutePrefixes& prefixes, EarlyStrings* early) {
    if (prefixes.text.watched != 0) return make_watched_list(prefixes, early);
    const std::size_t count = prefixes.size();
    // Made at its final length.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) return nullptr;
    std::size_t next_release = release_every;
    for (std::size_t i = 0; i < count; ++i) {
        if (prefixes.pieces[i].offset >= next_release) {
            prefixes.release_before(i);
            next_release = prefixes.pieces[i].offset + release_every;
        }
        PyObject* text = piece_text(prefixes[i], prefixes.text.ascii);
        if (text == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);
    }
    return list.release();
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

// The exit handshake. Once the interpreter finalises, a thread that attaches, or that waits
// to attach, may find its thread state freed under it and crash the process; Py_IsFinalizing()
// alone narrows that window but cannot close it. So an exit hook, run by the interpreter
// before it finalises (atexit), sets `closing` and waits, detached, until no hand-over thread
// is attached or on its way to attaching. A hand-over thread counts itself in `active` before
// it looks at `closing` (both sequentially consistent), so either it sees `closing` and keeps
// away, or the hook sees it and waits for it to detach for good.
std::atomic<bool> closing{false};
std::atomic<int> active{0};

struct Counted {
    Counted() noexcept { active.fetch_add(1); }
    ~Counted() { active.fetch_sub(1); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};

bool must_keep_away() noexcept { return closing.load() || Py_IsFinalizing(); }

// One attachment's share of the queue. False when the queue is empty or the interpreter is
// closing.
bool drain_some() noexcept {
    const auto deadline = std::chrono::steady_clock::now() + time_per_attachment;
    for (int served = 0; served < outcomes_per_attachment; ++served) {
        if (closing.load()) return false;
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
    run_attached(step);
}

// The exit hook: METH_NOARGS, called by atexit on the finalising thread.
PyObject* stop_hand_overs(PyObject*, PyObject*) noexcept {
    closing.store(true);
    Py_BEGIN_ALLOW_THREADS
    while (active.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyMethodDef stop_hand_overs_method = {
    "quessel_stop_hand_overs", stop_hand_overs, METH_NOARGS, nullptr};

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

bool run_attached(bool (*step)(void*), void* context) noexcept {
    Counted counted;
    if (must_keep_away()) return false;
    AttachedThread attached;
    for (;;) {
        if (closing.load()) return false;
        if (!step(context)) return true;
        attached.detach();
        std::this_thread::yield();
        // Still counted, so the exit hook is waiting for this thread and the interpreter is
        // whole: attaching again is safe, and the guard then detaches for good.
        if (!attached.reattach()) return false;
    }
}

int register_exit_hook() {
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return -1;
    Ref hook = Ref::steal(PyCFunction_New(&stop_hand_overs_method, nullptr));
    if (!hook) return -1;
    Ref registered = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    return registered ? 0 : -1;
}

void hand_over(BlockingPool& pool, Delivery delivery, Outcome outcome) noexcept {
    Queue* const queued = queue();
    bool pushed = false;
    bool start_thread = false;
    Item item{std::move(delivery), std::move(outcome)};
    if (queued != nullptr) {
        try {
            std::lock_guard lock(queued->mutex);
            queued->items.push_back(std::move(item));
            pushed = true;
            start_thread = !std::exchange(queued->draining, true);
        } catch (...) {
        }
    }
    if (!pushed) {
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
            std::lock_guard lock(queued->mutex);
            queued->draining = false;
        }
        std::fprintf(stderr, "quessel: cannot start a thread for the hand-over: %s\n",
                     spawned.error().c_str());
    }
}

void forget_hand_overs_in_forked_child() noexcept {
    // The parent's queue may be locked by a worker that stayed behind, and its outcomes are
    // for futures that stay pending here: it is left as it is, leaked. The threads counted
    // in `active` stayed behind too, so the exit hook must not wait for them. `closing`
    // is kept: a child forked while the interpreter exits is exiting as well.
    queue_slot.store(nullptr);
    active.store(0);
}

}  // namespace quessel::py

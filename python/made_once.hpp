// MadeOnce: the one way quessel makes a per-process object, once, on first need, on whichever
// thread needs it first.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <expected>
#include <thread>

namespace quessel::py {

// What a failed make leaves behind, chosen per cell: a Python object's make fails with the
// caller's own exception (an interrupted import, no memory), which the next caller may well
// not meet, so it makes again; the runtime's failure is final for the process, and later calls
// fail with it without building again.
enum class AfterFailure {
    make_again,
    stays_failed,
};

// Why `MadeOnce::get` has no object to give.
enum class NotMade {
    failed,     // the make failed: in this call, or (stays_failed) in an earlier one
    reentered,  // the calling thread is inside this cell's own make
};

// One object made once per process and never destroyed; after that, a reader pays one acquire
// load. Concurrent first callers wait for one another: one makes, the others take its object
// (after a failure that does not stay, the next of them makes). The wait is a PyMutex, which
// detaches a waiting thread that is attached, so a make that needs the interpreter (an import)
// cannot deadlock with a thread waiting here; a thread that is not attached waits without
// touching the interpreter, and its make must not touch it either.
//
// A make that comes back to its own cell on its own thread (an import whose Python code calls
// back into quessel) would wait for itself for ever: that inner call gets NotMade::reentered
// at once instead, and the outer make goes on.
//
// Every word that another thread reads is an atomic, and the object or the failure is
// published with release: the lock only keeps makers apart, so the ordering stands on its own.
template <class T>
class MadeOnce {
public:
    explicit constexpr MadeOnce(AfterFailure after_failure) noexcept
        : after_failure_(after_failure) {}
    MadeOnce(const MadeOnce&) = delete;
    MadeOnce& operator=(const MadeOnce&) = delete;

    // Any thread. The object if it was made, else null; never makes it.
    T* made() const noexcept { return object_.load(std::memory_order_acquire); }

    // Calling thread, attached or not as `make` needs. The object, made first by `make` (a
    // T*, null when it fails) when none was made yet. `make` runs on this thread with the
    // cell locked; a C++ exception from it leaves the cell as it was and goes on to the caller.
    template <class Make>
    std::expected<T*, NotMade> get(Make&& make) {
        if (T* object = made()) return object;
        return make_or_wait(make);
    }

    // In a forked child, inside fork(): only atomics and plain words, no lock, no allocation.
    // A maker that stayed behind in the parent never unlocks: the lock and the maker are
    // cleared, unless the maker is the forking thread itself, which goes on with its make in
    // the child and unlocks as usual. The object is kept.
    void forget_makers_in_forked_child() noexcept {
        if (maker_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
        maker_.store(std::thread::id(), std::memory_order_relaxed);
        lock_ = PyMutex{};
    }
    // The same, and the object is abandoned (returned, never destroyed) so that the child
    // makes its own; a failure that stays, stays.
    T* abandon_in_forked_child() noexcept {
        forget_makers_in_forked_child();
        return object_.exchange(nullptr, std::memory_order_acq_rel);
    }

private:
    class Locked {
    public:
        explicit Locked(MadeOnce& cell) noexcept : cell_(cell) { PyMutex_Lock(&cell_.lock_); }
        ~Locked() {
            cell_.maker_.store(std::thread::id(), std::memory_order_relaxed);
            PyMutex_Unlock(&cell_.lock_);
        }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        MadeOnce& cell_;
    };

    template <class Make>
    std::expected<T*, NotMade> make_or_wait(Make& make) {
        const std::thread::id self = std::this_thread::get_id();
        // Only this thread ever stores its own id, so a relaxed load that finds it is exact.
        if (maker_.load(std::memory_order_relaxed) == self)
            return std::unexpected(NotMade::reentered);
        if (failed_.load(std::memory_order_acquire)) return std::unexpected(NotMade::failed);
        Locked locked(*this);
        if (T* object = made()) return object;
        if (failed_.load(std::memory_order_acquire)) return std::unexpected(NotMade::failed);
        maker_.store(self, std::memory_order_relaxed);
        T* object = make();
        if (object == nullptr) {
            if (after_failure_ == AfterFailure::stays_failed)
                failed_.store(true, std::memory_order_release);
            return std::unexpected(NotMade::failed);
        }
        object_.store(object, std::memory_order_release);
        return object;
    }

    static_assert(std::atomic<std::thread::id>::is_always_lock_free,
                  "the reset in a forked child takes no lock");

    std::atomic<T*> object_{nullptr};
    std::atomic<bool> failed_{false};     // for good; stays_failed only
    std::atomic<std::thread::id> maker_;  // the thread inside `make`, if one is
    PyMutex lock_{};                      // held by the one thread that looks or makes
    const AfterFailure after_failure_;
};

}  // namespace quessel::py

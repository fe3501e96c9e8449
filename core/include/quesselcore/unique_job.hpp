// A move-only callable taking nothing and returning nothing: the part of
// std::move_only_function<void()> the pool needs. libc++ has no std::move_only_function, and the
// module is built with both standard libraries.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace quessel {

class UniqueJob {
public:
    UniqueJob() noexcept = default;
    UniqueJob(std::nullptr_t) noexcept {}

    // Takes any callable, copyable or not. Allocates, and so may throw std::bad_alloc, as
    // std::move_only_function does for a callable too large for its own storage.
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, UniqueJob> &&
                 std::invocable<std::decay_t<F>&>)
    UniqueJob(F&& callable)
        : held_(std::make_unique<Held<std::decay_t<F>>>(std::in_place, std::forward<F>(callable))) {
    }

    UniqueJob(UniqueJob&&) noexcept = default;
    UniqueJob& operator=(UniqueJob&&) noexcept = default;
    // Destroys the callable, and whatever it holds, now.
    UniqueJob& operator=(std::nullptr_t) noexcept {
        held_.reset();
        return *this;
    }

    explicit operator bool() const noexcept { return held_ != nullptr; }
    // Only on a job that holds a callable.
    void operator()() { held_->call(); }

private:
    struct Callable {
        virtual ~Callable() = default;
        virtual void call() = 0;
    };
    template <class F>
    struct Held final : Callable {
        // The tag keeps this from standing in for the copy and move constructors.
        template <class G>
        Held(std::in_place_t, G&& g) : f(std::forward<G>(g)) {}
        void call() override { f(); }
        F f;
    };

    std::unique_ptr<Callable> held_;
};

}  // namespace quessel

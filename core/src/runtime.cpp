#include "quesselcore/runtime.hpp"

#include <asio/detail/reactor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <format>
#include <new>
#include <system_error>
#include <thread>

#include "quesselcore/platform.hpp"
#include "quesselcore/reply.hpp"

namespace quessel {

std::expected<std::size_t, std::string> worker_count_from_environment() {
    const char* value = std::getenv(worker_threads_setting);
    if (value == nullptr) {
        const std::size_t reported = platform::logical_processors();
        return reported == 0 ? 1 : reported;
    }
    const std::string_view text = value;
    if (!is_utf8(text))
        return std::unexpected(std::format("{} is not valid UTF-8 text", worker_threads_setting));
    std::size_t count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    const bool digits_only = !text.empty() && text.front() >= '0' && text.front() <= '9' &&
                             end == text.data() + text.size();
    if (!digits_only)
        return std::unexpected(std::format("{} must be a positive decimal integer, not \"{}\"",
                                           worker_threads_setting, text));
    if (error == std::errc::result_out_of_range)
        return std::unexpected(
            std::format("{} is too large: \"{}\"", worker_threads_setting, text));
    if (count == 0)
        return std::unexpected(
            std::format("{} must be at least 1, not \"{}\"", worker_threads_setting, text));
    return count;
}

std::expected<Runtime*, std::string> Runtime::start(std::size_t workers) {
    if (workers == 0)
        return std::unexpected(std::string("building the runtime: no worker threads"));
    // Never destroyed, also when starting fails part way: threads already started use it.
    auto* runtime = new (std::nothrow) Runtime();
    if (runtime == nullptr)
        return std::unexpected(std::string("building the runtime: out of memory"));
    try {
        // Each worker's reactor (its epoll instance, eventfd and timerfd) is made here rather
        // than on first use, so that its descriptors are known: a forked child closes them.
        // Asio does not show them: they are found as the pollers opened meanwhile whose
        // registrations point into these reactors, which no other thread's can.
        const std::vector<int> before = platform::open_descriptors();
        std::vector<platform::MemoryRange> reactors;
        runtime->workers_.reserve(workers);
        runtime->large_replies_.reserve(workers);
        reactors.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i) {
            auto& context = runtime->workers_.emplace_back(std::make_unique<asio::io_context>(1));
            // Made here, once: a task then finds it without the context's services growing.
            runtime->large_replies_.push_back(&asio::use_service<LargeReplies>(*context));
            auto& reactor = asio::use_service<asio::detail::reactor>(*context);
            reactors.push_back({&reactor, sizeof reactor});
        }
        runtime->own_descriptors_ = platform::pollers_owned_by(before, reactors);
    } catch (const std::system_error& error) {
        return std::unexpected(std::format("building the runtime: {}", error.code().message()));
    } catch (const std::exception& error) {
        return std::unexpected(std::format("building the runtime: {}", error.what()));
    }
    platform::reserve_descriptors(reserved_descriptors);
    for (auto& worker : runtime->workers_) {
        asio::io_context* context = worker.get();
        try {
            const platform::NewThreadsBlockSignals blocked;
            std::thread([context] {
                // Runs until the process ends: the guard keeps run() from returning when idle.
                auto guard = asio::make_work_guard(*context);
                context->run();
            }).detach();
        } catch (const std::system_error& error) {
            return std::unexpected(std::format(
                "starting a thread: {}", platform::thread_error_message(error.code().value())));
        }
    }
    return runtime;
}

void Runtime::close_descriptors_in_forked_child() const noexcept {
    platform::close_descriptors(own_descriptors_);
}

asio::io_context& Runtime::next_worker() noexcept {
    const std::size_t count = workers_.size();
    const std::size_t first = next_.fetch_add(1, std::memory_order_relaxed) % count;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t index = (first + i) % count;
        if (large_replies_[index]->receiving() == 0) return *workers_[index];
    }
    return *workers_[first];  // every worker receives one
}

ReceivingLargeReply::ReceivingLargeReply(const asio::any_io_executor& executor) noexcept {
    try {
        asio::execution_context& context = asio::query(executor, asio::execution::context);
        if (!asio::has_service<LargeReplies>(context)) return;
        count_ = &asio::use_service<LargeReplies>(context);
        count_->receiving_.fetch_add(1, std::memory_order_relaxed);
    } catch (...) {
        count_ = nullptr;  // the registry's lock failed: the reply simply goes uncounted
    }
}

ReceivingLargeReply::~ReceivingLargeReply() {
    if (count_ != nullptr) count_->receiving_.fetch_sub(1, std::memory_order_relaxed);
}

bool Runtime::run_after(std::chrono::milliseconds delay, UniqueJob job) noexcept {
    try {
        auto timer = std::make_shared<asio::steady_timer>(next_worker(), delay);
        timer->async_wait([timer, job = std::move(job)](std::error_code) mutable { job(); });
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace quessel

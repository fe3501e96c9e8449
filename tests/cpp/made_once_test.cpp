// MadeOnce (python/process_state.hpp): first callers wait for one another, failures stay or not by
// the cell's choice, a make that calls back into its cell does not wait for itself, and a
// forked child never waits for a maker that stayed behind. No interpreter runs: PyMutex needs
// none, so these threads wait as a runtime worker does.
#include "process_state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quessel::py {
namespace {

using namespace std::chrono_literals;

constexpr int callers = 8;

// Runs `call(i)` on `callers` threads that start together.
template <class Call>
void on_threads(Call call) {
    std::latch start(callers);
    std::vector<std::thread> threads;
    threads.reserve(callers);
    for (int i = 0; i < callers; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            call(i);
        });
    for (auto& thread : threads) thread.join();
}

// A make that returns only once every caller has asked: the others then wait in `get`.
struct SlowMake {
    std::atomic<int>& asked;
    std::atomic<int>& makes;
    int* object;
    int* operator()() const {
        makes.fetch_add(1);
        while (asked.load() < callers) std::this_thread::yield();
        std::this_thread::sleep_for(20ms);
        return object;
    }
};

TEST(MadeOnce, ConcurrentFirstCallersWaitAndShareTheOneObject) {
    MadeOnce<int> cell(AfterFailure::make_again);
    int object = 7;
    std::atomic<int> asked{0}, makes{0};
    std::vector<int*> got(callers, nullptr);
    on_threads([&](int i) {
        asked.fetch_add(1);
        auto result = cell.get(SlowMake{asked, makes, &object});
        got[i] = result ? *result : nullptr;
    });
    EXPECT_EQ(makes.load(), 1);
    for (int* each : got) EXPECT_EQ(each, &object);
    EXPECT_EQ(cell.made(), &object);
}

struct FailureCase {
    const char* name;
    AfterFailure after_failure;
    int makes;       // made by all callers together; the first make fails
    int got_object;  // callers that got the object; the rest got NotMade::failed
};

class MadeOnceFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(MadeOnceFailure, WaitersSeeTheFailureAsTheCellChose) {
    const FailureCase& test = GetParam();
    MadeOnce<int> cell(test.after_failure);
    int object = 7;
    std::atomic<int> asked{0}, makes{0}, got_object{0}, failed{0};
    on_threads([&](int) {
        asked.fetch_add(1);
        auto result = cell.get([&]() -> int* {
            if (makes.load() == 0) return SlowMake{asked, makes, nullptr}();
            makes.fetch_add(1);
            return &object;
        });
        if (result) {
            EXPECT_EQ(*result, &object);
            got_object.fetch_add(1);
        } else {
            EXPECT_EQ(result.error(), NotMade::failed);
            failed.fetch_add(1);
        }
    });
    EXPECT_EQ(makes.load(), test.makes);
    EXPECT_EQ(got_object.load(), test.got_object);
    EXPECT_EQ(failed.load(), callers - test.got_object);

    // A later call: made, or failed without making.
    auto later = cell.get([&] {
        makes.fetch_add(1);
        return &object;
    });
    EXPECT_EQ(later.has_value(), test.got_object > 0);
    EXPECT_EQ(makes.load(), test.makes);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, MadeOnceFailure,
    testing::Values(FailureCase{"make_again", AfterFailure::make_again, 2, callers - 1},
                    FailureCase{"stays_failed", AfterFailure::stays_failed, 1, 0}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(MadeOnce, MakeThatCallsBackIntoItsCellIsToldInsteadOfWaiting) {
    MadeOnce<int> cell(AfterFailure::stays_failed);
    int object = 7;
    bool inner_made = false;
    std::expected<int*, NotMade> inner;
    auto outer = cell.get([&] {
        inner = cell.get([&] {
            inner_made = true;
            return &object;
        });
        return &object;
    });
    ASSERT_FALSE(inner.has_value());
    EXPECT_EQ(inner.error(), NotMade::reentered);
    EXPECT_FALSE(inner_made);
    ASSERT_TRUE(outer.has_value());
    EXPECT_EQ(*outer, &object);
}

TEST(MadeOnce, ExceptionLeavesTheCellAsItWas) {
    MadeOnce<int> cell(AfterFailure::stays_failed);
    int object = 7;
    EXPECT_THROW((void)cell.get([]() -> int* { throw std::runtime_error("no memory"); }),
                 std::runtime_error);
    EXPECT_EQ(cell.made(), nullptr);
    // Neither failed for good nor still counted as the maker.
    auto again = cell.get([&] { return &object; });
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, &object);
}

TEST(MadeOnce, AbandonedObjectIsMadeAgainAndAFailureStays) {
    MadeOnce<int> made(AfterFailure::stays_failed);
    int first = 1, second = 2;
    ASSERT_TRUE(made.get([&] { return &first; }).has_value());
    made.forget_makers_in_forked_child();
    EXPECT_EQ(made.made(), &first);
    EXPECT_EQ(made.abandon_in_forked_child(), &first);
    auto again = made.get([&] { return &second; });
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, &second);

    MadeOnce<int> failed(AfterFailure::stays_failed);
    EXPECT_FALSE(failed.get([]() -> int* { return nullptr; }).has_value());
    EXPECT_EQ(failed.abandon_in_forked_child(), nullptr);
    bool made_again = false;
    EXPECT_FALSE(failed
                     .get([&] {
                         made_again = true;
                         return &second;
                     })
                     .has_value());
    EXPECT_FALSE(made_again);
}

// A forked child whose standard error goes to a pipe, for the parent's failure messages.
struct Forked {
    pid_t pid = -1;  // 0 in the child
    int error_pipe = -1;
};

Forked fork_with_error_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[0]);
        ::close(ends[1]);
        return {0, -1};
    }
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        return {};
    }
    return {pid, ends[0]};
}

// In the child, which forked from a threaded process: only async-signal-safe calls.
[[noreturn]] void end_child(bool ok, const char* problem) {
    if (!ok) {
        [[maybe_unused]] auto written = ::write(STDERR_FILENO, problem, std::strlen(problem));
    }
    ::_exit(ok ? 0 : 1);
}

struct Ended {
    int status;         // -1 if it was still running after 20 s (then killed)
    std::string error;  // all it wrote to its standard error
};

Ended wait_for(const Forked& child) {
    Ended ended{-1, {}};
    bool done = false;
    for (auto waited = 0ms; !done && waited < 20s; waited += 10ms) {
        int status = 0;
        if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
            ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            done = true;
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    if (!done) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
    }
    char chunk[512];
    ssize_t n;
    while ((n = ::read(child.error_pipe, chunk, sizeof chunk)) > 0)
        ended.error.append(chunk, static_cast<std::size_t>(n));
    ::close(child.error_pipe);
    return ended;
}

TEST(MadeOnce, ForkedChildDoesNotWaitForAMakerLeftInTheParent) {
    MadeOnce<int> cell(AfterFailure::make_again);
    int parents = 1, childs = 2;
    std::latch making(1), forked(1);
    std::thread maker([&] {
        auto result = cell.get([&] {
            making.count_down();
            forked.wait();
            return &parents;
        });
        EXPECT_TRUE(result.has_value());
    });
    making.wait();
    const Forked child = fork_with_error_pipe();
    if (child.pid == 0) {
        cell.forget_makers_in_forked_child();
        auto result = cell.get([&] { return &childs; });
        if (!result) end_child(false, "child: get() failed\n");
        end_child(*result == &childs, "child: get() gave an object the child did not make\n");
    }
    forked.count_down();
    maker.join();
    ASSERT_GT(child.pid, 0);
    const Ended ended = wait_for(child);
    EXPECT_EQ(ended.status, 0) << "the child waited for the parent's maker, or failed; its "
                                  "standard error:\n"
                               << ended.error;
    EXPECT_EQ(cell.made(), &parents);
}

TEST(MadeOnce, ForkedChildGoesOnWithAMakeOfItsForkingThread) {
    MadeOnce<int> cell(AfterFailure::make_again);
    int object = 7;
    Forked child;
    auto result = cell.get([&] {
        child = fork_with_error_pipe();
        // As the handler for forked children does.
        if (child.pid == 0) cell.abandon_in_forked_child();
        return &object;
    });
    if (child.pid == 0) {
        // The make ended and unlocked in the child too; the object is there for the next call.
        bool made_again = false;
        auto again = cell.get([&] {
            made_again = true;
            return &object;
        });
        if (!result) end_child(false, "child: the forking make failed\n");
        if (!again) end_child(false, "child: the next get() failed\n");
        end_child(*again == &object && !made_again, "child: the object was made again\n");
    }
    ASSERT_GT(child.pid, 0);
    const Ended ended = wait_for(child);
    EXPECT_EQ(ended.status, 0) << "the child's standard error:\n" << ended.error;
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, &object);
}

}  // namespace
}  // namespace quessel::py

// The background runtime: worker count setting, workers, and the pool for blocking work.
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "quesselcore/blocking_pool.hpp"
#include "quesselcore/runtime.hpp"
#include "support.hpp"

namespace quessel {
namespace {

using namespace std::chrono_literals;

// Sets the worker-count variable for one test and puts the old value back.
class WorkerSetting {
public:
    explicit WorkerSetting(const char* value) {
        if (const char* old = std::getenv(worker_threads_setting)) old_ = old;
        if (value)
            ::setenv(worker_threads_setting, value, 1);
        else
            ::unsetenv(worker_threads_setting);
    }
    ~WorkerSetting() {
        if (old_)
            ::setenv(worker_threads_setting, old_->c_str(), 1);
        else
            ::unsetenv(worker_threads_setting);
    }

private:
    std::optional<std::string> old_;
};

TEST(WorkerCount, LogicalProcessorsWithoutTheSetting) {
    WorkerSetting setting(nullptr);
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(worker_count_from_environment(), static_cast<std::size_t>(CPU_COUNT(&allowed)));
}

// A process confined to fewer processors (taskset, a container) gets that many workers.
TEST(WorkerCount, FollowsTheProcessorsTheProcessMayUse) {
    WorkerSetting setting(nullptr);
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    // The mask is per thread: a thread of its own keeps the rest of the test process as it is.
    std::expected<std::size_t, std::string> counted;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (::sched_setaffinity(0, sizeof one, &one) == 0)
            counted = worker_count_from_environment();
        else
            counted = std::unexpected(std::string("sched_setaffinity failed"));
    }).join();
    EXPECT_EQ(counted, std::size_t{1});
}

TEST(WorkerCount, SettingIsUsed) {
    WorkerSetting setting("3");
    EXPECT_EQ(worker_count_from_environment(), 3u);
}

struct BadSetting {
    const char* name;
    const char* value;
    const char* problem;  // part of the message that names what is wrong
};

class BadWorkerSetting : public ::testing::TestWithParam<BadSetting> {};

TEST_P(BadWorkerSetting, NamesTheSettingAndTheProblem) {
    WorkerSetting setting(GetParam().value);
    const auto count = worker_count_from_environment();
    ASSERT_FALSE(count) << *count;
    EXPECT_NE(count.error().find(worker_threads_setting), std::string::npos) << count.error();
    EXPECT_NE(count.error().find(GetParam().problem), std::string::npos) << count.error();
}

INSTANTIATE_TEST_SUITE_P(
    Setting, BadWorkerSetting,
    ::testing::Values(BadSetting{"zero", "0", "at least 1"},
                      BadSetting{"empty", "", "positive decimal integer"},
                      BadSetting{"word", "four", "positive decimal integer"},
                      BadSetting{"negative", "-2", "positive decimal integer"},
                      BadSetting{"fraction", "1.5", "positive decimal integer"},
                      BadSetting{"space", " 2", "positive decimal integer"},
                      BadSetting{"too_large", "99999999999999999999999", "too large"},
                      BadSetting{"not_utf8", "\xFF", "not valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Runtime, WorkersAreTakenInTurn) {
    auto started = Runtime::start(2);
    ASSERT_TRUE(started) << started.error();
    Runtime& runtime = *test::keep_forever(*started);
    EXPECT_EQ(runtime.worker_count(), 2u);
    asio::io_context& first = runtime.next_worker();
    asio::io_context& second = runtime.next_worker();
    EXPECT_NE(&first, &second);
    EXPECT_EQ(&runtime.next_worker(), &first);

    // Each worker runs its own thread, and keeps running when it has nothing to do.
    std::set<std::thread::id> threads;
    for (asio::io_context* context : {&first, &second, &first}) {
        std::promise<std::thread::id> ran;
        asio::post(*context, [&] { ran.set_value(std::this_thread::get_id()); });
        auto id = ran.get_future();
        ASSERT_EQ(id.wait_for(test::hang_limit), std::future_status::ready);
        threads.insert(id.get());
    }
    EXPECT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Runtime, NoWorkersIsAnError) { EXPECT_FALSE(Runtime::start(0)); }

// A worker whose task receives a large reply is passed over while another has none; once every
// worker has one, or none does, the workers are taken in turn again.
TEST(Runtime, NewTasksGoPastAWorkerThatReceivesALargeReply) {
    auto started = Runtime::start(3);
    ASSERT_TRUE(started) << started.error();
    Runtime& runtime = *test::keep_forever(*started);
    asio::io_context& busy = runtime.next_worker();
    {
        ReceivingLargeReply receiving(busy.get_executor());
        EXPECT_EQ(asio::use_service<LargeReplies>(busy).receiving(), 1);
        std::set<asio::io_context*> taken;
        for (int i = 0; i < 6; ++i) taken.insert(&runtime.next_worker());
        EXPECT_EQ(taken.size(), 2u);
        EXPECT_EQ(taken.count(&busy), 0u);

        ReceivingLargeReply second(runtime.next_worker().get_executor());
        ReceivingLargeReply third(runtime.next_worker().get_executor());
        taken.clear();
        for (int i = 0; i < 6; ++i) taken.insert(&runtime.next_worker());
        EXPECT_EQ(taken.size(), 3u) << "with every worker receiving one, all are taken in turn";
    }
    EXPECT_EQ(asio::use_service<LargeReplies>(busy).receiving(), 0);
    std::set<asio::io_context*> taken;
    for (int i = 0; i < 3; ++i) taken.insert(&runtime.next_worker());
    EXPECT_EQ(taken.size(), 3u);
}

// A context the runtime did not make has no count: nothing is counted, nothing fails.
TEST(Runtime, ALargeReplyElsewhereGoesUncounted) {
    asio::io_context context;
    ReceivingLargeReply receiving(context.get_executor());
    EXPECT_FALSE(asio::has_service<LargeReplies>(context));
}

std::string link_target(int fd) {
    char target[128] = {};
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// The descriptors a forked child closes: each worker's epoll instance, eventfd and timerfd, and
// none of the pollers that another thread opens while the runtime starts.
TEST(Runtime, KnowsItsOwnDescriptors) {
    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
    std::vector<int> others;
    std::thread opener([&] {
        int marker = 0;
        while (!stop.load() && others.size() < 400) {
            const int poller = ::epoll_create1(EPOLL_CLOEXEC);
            const int event = ::eventfd(0, EFD_CLOEXEC);
            if (poller < 0 || event < 0) break;
            epoll_event registration{};
            registration.events = EPOLLIN;
            registration.data.ptr = &marker;
            ::epoll_ctl(poller, EPOLL_CTL_ADD, event, &registration);
            others.push_back(poller);
            others.push_back(event);
            started.store(true);
        }
    });
    while (!started.load()) std::this_thread::yield();
    auto runtime = Runtime::start(3);
    stop.store(true);
    opener.join();
    ASSERT_TRUE(runtime) << runtime.error();

    const std::span<const int> own = test::keep_forever(*runtime)->own_descriptors();
    std::multiset<std::string> kinds;
    for (const int fd : own) {
        kinds.insert(link_target(fd));
        EXPECT_EQ(std::find(others.begin(), others.end(), fd), others.end()) << fd;
    }
    const std::multiset<std::string> expected = {
        "anon_inode:[eventpoll]", "anon_inode:[eventpoll]", "anon_inode:[eventpoll]",
        "anon_inode:[eventfd]",   "anon_inode:[eventfd]",   "anon_inode:[eventfd]",
        "anon_inode:[timerfd]",   "anon_inode:[timerfd]",   "anon_inode:[timerfd]"};
    EXPECT_EQ(kinds, expected);
    for (const int fd : others) ::close(fd);
}

// The signals blocked in the calling thread: "INT" when SIGINT is, "SEGV" when SIGSEGV is.
std::string blocked_here() {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    std::string blocked;
    if (sigismember(&mask, SIGINT)) blocked += "INT";
    if (sigismember(&mask, SIGSEGV)) blocked += "SEGV";
    return blocked;
}

// Process signals go to the application's threads (where the interpreter handles them), never
// to the runtime's workers or pool threads; faults stay deliverable; the caller's mask is kept.
TEST(Runtime, ThreadsLeaveProcessSignalsToTheApplication) {
    const std::string caller = blocked_here();
    auto started = Runtime::start(1);
    ASSERT_TRUE(started) << started.error();
    Runtime& runtime = *test::keep_forever(*started);

    std::promise<std::string> worker;
    asio::post(runtime.next_worker(), [&] { worker.set_value(blocked_here()); });
    auto on_worker = worker.get_future();
    ASSERT_EQ(on_worker.wait_for(test::hang_limit), std::future_status::ready);
    EXPECT_EQ(on_worker.get(), "INT");

    std::promise<std::string> pool;
    ASSERT_TRUE(runtime.blocking().spawn([&] { pool.set_value(blocked_here()); }));
    auto on_pool = pool.get_future();
    ASSERT_EQ(on_pool.wait_for(test::hang_limit), std::future_status::ready);
    EXPECT_EQ(on_pool.get(), "INT");

    EXPECT_EQ(blocked_here(), caller);
}

// Waits (bounded) until `done` holds.
template <typename F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + test::hang_limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Pools are never destroyed while their threads may run: the tests keep them, as the runtime does.
TEST(BlockingPool, GrowsForBusyJobsUpToItsLimit) {
    auto* pool = test::keep_forever(new BlockingPool(2, 10s));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> finished{0};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pool->spawn([released, &finished] {
            released.wait();
            ++finished;
        }));
    EXPECT_EQ(pool->thread_count(), 2u);
    release.set_value();
    // The third job waited for a free thread instead of failing.
    EXPECT_TRUE(eventually([&] { return finished == 3; }));
    EXPECT_EQ(pool->thread_count(), 2u);
}

TEST(BlockingPool, IdleThreadsExitAfterKeepAlive) {
    auto* pool = test::keep_forever(new BlockingPool(512, 20ms));
    std::promise<void> ran;
    ASSERT_TRUE(pool->spawn([&] { ran.set_value(); }));
    ASSERT_EQ(ran.get_future().wait_for(test::hang_limit), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return pool->thread_count() == 0; }));
    // And a later job starts a thread again.
    std::promise<void> again;
    ASSERT_TRUE(pool->spawn([&] { again.set_value(); }));
    EXPECT_EQ(again.get_future().wait_for(test::hang_limit), std::future_status::ready);
}

TEST(BlockingPool, SequentialJobsReuseTheIdleThread) {
    auto* pool = test::keep_forever(new BlockingPool(512, 10s));
    std::set<std::thread::id> ran_on;
    for (int i = 0; i < 20; ++i) {
        std::promise<std::thread::id> ran;
        ASSERT_TRUE(pool->spawn([&] { ran.set_value(std::this_thread::get_id()); }));
        auto id = ran.get_future();
        ASSERT_EQ(id.wait_for(test::hang_limit), std::future_status::ready);
        ran_on.insert(id.get());
        // The next job comes once the thread has parked (a fixed pause is too short on a
        // loaded machine, and a second thread then starts).
        ASSERT_TRUE(eventually([&] { return pool->idle_count() == 1; }));
    }
    EXPECT_EQ(ran_on.size(), 1u);
    EXPECT_EQ(pool->thread_count(), 1u);
}

// Many callers at once, a small cap and a keep-alive so short that threads keep timing out
// while jobs are handed to them: every job runs exactly once and the pool drains to nothing.
TEST(BlockingPool, EveryJobRunsOnceUnderManySpawnersAndShortKeepAlive) {
    auto* pool = test::keep_forever(new BlockingPool(4, 1ms));
    constexpr int spawners = 8, per_spawner = 2000;
    std::atomic<int> ran{0};
    std::atomic<std::size_t> most_threads{0};
    std::vector<std::thread> callers;
    callers.reserve(spawners);
    for (int t = 0; t < spawners; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < per_spawner; ++i) {
                ASSERT_TRUE(pool->spawn([&] { ran.fetch_add(1); }));
                std::size_t now = pool->thread_count();
                std::size_t seen = most_threads.load();
                while (now > seen && !most_threads.compare_exchange_weak(seen, now)) {}
                // Now and then a pause long enough for idle threads to time out.
                if ((i + t) % 97 == 0) std::this_thread::sleep_for(2ms);
            }
        });
    for (auto& caller : callers) caller.join();
    EXPECT_TRUE(eventually([&] { return ran.load() == spawners * per_spawner; }))
        << ran.load() << " of " << spawners * per_spawner;
    EXPECT_LE(most_threads.load(), 4u);
    EXPECT_TRUE(eventually([&] { return pool->thread_count() == 0; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ran.load(), spawners * per_spawner) << "a job ran twice";
}

TEST(BlockingPool, NoThreadMeansTheJobIsDroppedUnrun) {
    auto* pool = test::keep_forever(new BlockingPool(0));
    auto witness = std::make_shared<int>(0);
    bool ran = false;
    const auto spawned = pool->spawn([witness, &ran] { ran = true; });
    ASSERT_FALSE(spawned);
    EXPECT_FALSE(spawned.error().empty());
    EXPECT_FALSE(ran);
    EXPECT_EQ(witness.use_count(), 1) << "the job was kept";
}

}  // namespace
}  // namespace quessel

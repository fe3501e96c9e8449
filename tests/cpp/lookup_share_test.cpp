// The blocking pool's share for name lookups: lookups that hang fill their share and no more,
// the other work (the hand-over, the making of lists) still gets a thread at once, and the pool
// never holds more threads than its ceiling.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quesselcore/blocking_pool.hpp"
#include "support.hpp"

namespace quessel {
namespace {

using namespace std::chrono_literals;

template <typename F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + test::hang_limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::size_t os_threads() {
    std::size_t count = 0;
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    for ([[maybe_unused]] const auto& entry : tasks) ++count;
    return count;
}

// Jobs that block until the test lets them go, as a lookup does on a silent name server.
class Gate {
public:
    Gate() : released_(release_.get_future().share()) {}
    ~Gate() { open(); }
    void open() {
        std::call_once(opened_, [this] { release_.set_value(); });
    }
    // A job that waits at the gate, then counts itself in `ran`.
    auto job(std::atomic<int>& ran) {
        return [released = released_, &ran] {
            released.wait();
            ran.fetch_add(1);
        };
    }

private:
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::once_flag opened_;
};

TEST(LookupShare, TheRuntimesPoolKeeps64ThreadsOfIts512FromLookups) {
    const BlockingPool pool;
    EXPECT_EQ(pool.max_threads(), 512u);
    EXPECT_EQ(pool.max_lookups(), 448u);
}

TEST(LookupShare, ShareAboveTheCeilingIsTheCeiling) {
    const BlockingPool pool(4, 10s, 100);
    EXPECT_EQ(pool.max_lookups(), 4u);
}

struct Shape {
    const char* name;
    std::size_t max_threads;
    std::size_t max_lookups;
    int lookups;  // more than the share: the rest wait in the queue
};

class LookupFlood : public testing::TestWithParam<Shape> {};

// Lookups that hang fill their share; a hand-over job spawned then runs while every one of
// them still hangs; other work can then take every remaining thread, and the pool never holds
// more than its ceiling. Once the lookups are let go, every job has run exactly once.
TEST_P(LookupFlood, HangingLookupsCannotDelayOtherWork) {
    const Shape shape = GetParam();
    auto* pool = test::keep_forever(new BlockingPool(shape.max_threads, 10s, shape.max_lookups));
    // A sanitizer may start a thread of its own with the process's first thread
    // (ThreadSanitizer's background thread): let it start before the count.
    std::thread([] {}).join();
    const std::size_t threads_before = os_threads();
    Gate hanging;
    std::atomic<int> lookups_ran{0};
    for (int i = 0; i < shape.lookups; ++i)
        ASSERT_TRUE(pool->spawn_lookup(hanging.job(lookups_ran)));
    EXPECT_EQ(pool->lookup_count(), shape.max_lookups);
    EXPECT_EQ(pool->thread_count(), shape.max_lookups);

    std::promise<void> handed_over;
    ASSERT_TRUE(pool->spawn([&] { handed_over.set_value(); }));
    ASSERT_EQ(handed_over.get_future().wait_for(test::hang_limit), std::future_status::ready)
        << "a hand-over job waited behind the lookups";
    EXPECT_EQ(lookups_ran.load(), 0) << "a lookup ended before the gate opened";

    // Other work may take every thread left, and no more: one job beyond that waits.
    Gate busy;
    std::atomic<int> others_ran{0};
    const std::size_t others = shape.max_threads - shape.max_lookups + 1;
    for (std::size_t i = 0; i < others; ++i) ASSERT_TRUE(pool->spawn(busy.job(others_ran)));
    EXPECT_EQ(pool->thread_count(), shape.max_threads);
    EXPECT_EQ(pool->lookup_count(), shape.max_lookups);
    ASSERT_TRUE(eventually([&] { return pool->idle_count() == 0; }));
    EXPECT_LE(os_threads(), threads_before + shape.max_threads);

    busy.open();
    hanging.open();
    EXPECT_TRUE(eventually([&] {
        return lookups_ran.load() == shape.lookups && others_ran.load() == static_cast<int>(others);
    })) << lookups_ran.load()
        << " lookups, " << others_ran.load() << " others";
    EXPECT_LE(pool->thread_count(), shape.max_threads);
    // A lookup counts out once its job has returned, just after it counted itself in `ran`.
    EXPECT_TRUE(eventually([&] { return pool->lookup_count() == 0; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(lookups_ran.load(), shape.lookups) << "a lookup ran twice";
}

INSTANTIATE_TEST_SUITE_P(Shapes, LookupFlood,
                         testing::Values(Shape{"small", 4, 2, 5},
                                         Shape{"runtime", BlockingPool::default_max_threads,
                                               BlockingPool::default_max_lookups, 600}),
                         [](const testing::TestParamInfo<Shape>& info) {
                             return std::string(info.param.name);
                         });

// A lookup over the share waits for a lookup to end, even with threads idle; the lookup that
// ends leaves its thread to it.
TEST(LookupShare, LookupOverTheShareWaitsEvenWithIdleThreads) {
    auto* pool = test::keep_forever(new BlockingPool(4, 10s, 1));
    std::promise<void> warmed;
    ASSERT_TRUE(pool->spawn([&] { warmed.set_value(); }));
    ASSERT_EQ(warmed.get_future().wait_for(test::hang_limit), std::future_status::ready);
    ASSERT_TRUE(eventually([&] { return pool->idle_count() == 1; }));

    Gate first_gate;
    std::atomic<int> first_ran{0};
    ASSERT_TRUE(pool->spawn_lookup(first_gate.job(first_ran)));
    std::atomic<bool> second_ran{false};
    ASSERT_TRUE(pool->spawn_lookup([&] { second_ran = true; }));
    EXPECT_EQ(pool->lookup_count(), 1u);
    // Nothing else may run it; a short look does not prove a negative, the count above does.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(second_ran.load());

    first_gate.open();
    EXPECT_TRUE(eventually([&] { return second_ran.load(); }));
    EXPECT_TRUE(eventually([&] { return pool->lookup_count() == 0; }));
}

// With every thread busy, queued jobs run oldest first among those allowed to run: a lookup
// queued before a hand-over job runs first while the share has room, and a hand-over job
// queued behind a lookup that the share holds back runs first.
TEST(LookupShare, QueuedJobsRunOldestFirstAmongThoseAllowed) {
    auto* pool = test::keep_forever(new BlockingPool(1, 10s, 1));
    std::mutex mutex;
    std::vector<std::string> order;
    auto record = [&](const std::string& what) {
        return [&, what] {
            std::lock_guard lock(mutex);
            order.push_back(what);
        };
    };

    Gate busy;
    std::atomic<int> busy_ran{0};
    ASSERT_TRUE(pool->spawn(busy.job(busy_ran)));
    ASSERT_TRUE(pool->spawn_lookup(record("lookup")));
    ASSERT_TRUE(pool->spawn(record("other")));
    busy.open();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return order.size() == 2;
    }));
    EXPECT_EQ(order, (std::vector<std::string>{"lookup", "other"}));

    // The share's one thread hangs in a lookup: the next lookup waits, the later hand-over
    // job does not.
    order.clear();
    auto* shared = test::keep_forever(new BlockingPool(2, 10s, 1));
    Gate hanging;
    std::atomic<int> hanging_ran{0};
    ASSERT_TRUE(shared->spawn_lookup(hanging.job(hanging_ran)));
    Gate other_busy;
    std::atomic<int> other_busy_ran{0};
    ASSERT_TRUE(shared->spawn(other_busy.job(other_busy_ran)));
    ASSERT_TRUE(shared->spawn_lookup(record("lookup")));
    ASSERT_TRUE(shared->spawn(record("other")));
    other_busy.open();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return order.size() == 1;
    }));
    EXPECT_EQ(order, (std::vector<std::string>{"other"}));
    hanging.open();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return order.size() == 2;
    }));
    EXPECT_EQ(order, (std::vector<std::string>{"other", "lookup"}));
}

// Many callers mixing lookups and other work, a small pool and a keep-alive so short that
// threads keep timing out while jobs are handed to them: every job runs exactly once, lookups
// never run more at once than their share, and the pool drains to nothing.
TEST(LookupShare, EveryJobRunsOnceAndTheShareHoldsUnderManySpawners) {
    constexpr std::size_t max_threads = 6, max_lookups = 3;
    auto* pool = test::keep_forever(new BlockingPool(max_threads, 1ms, max_lookups));
    constexpr int spawners = 8, per_spawner = 1000;
    std::atomic<int> ran{0};
    std::atomic<int> lookups_now{0};
    std::atomic<int> most_lookups{0};
    std::atomic<std::size_t> most_threads{0};
    auto lookup = [&] {
        const int now = lookups_now.fetch_add(1) + 1;
        int seen = most_lookups.load();
        while (now > seen && !most_lookups.compare_exchange_weak(seen, now)) {}
        std::this_thread::sleep_for(50us);
        lookups_now.fetch_sub(1);
        ran.fetch_add(1);
    };
    std::vector<std::thread> callers;
    callers.reserve(spawners);
    for (int t = 0; t < spawners; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < per_spawner; ++i) {
                if ((i + t) % 2 == 0) {
                    ASSERT_TRUE(pool->spawn_lookup(lookup));
                } else {
                    ASSERT_TRUE(pool->spawn([&] { ran.fetch_add(1); }));
                }
                std::size_t now = pool->thread_count();
                std::size_t seen = most_threads.load();
                while (now > seen && !most_threads.compare_exchange_weak(seen, now)) {}
                if ((i + t) % 97 == 0) std::this_thread::sleep_for(2ms);
            }
        });
    for (auto& caller : callers) caller.join();
    EXPECT_TRUE(eventually([&] { return ran.load() == spawners * per_spawner; }))
        << ran.load() << " of " << spawners * per_spawner;
    EXPECT_LE(most_threads.load(), max_threads);
    EXPECT_LE(most_lookups.load(), static_cast<int>(max_lookups));
    EXPECT_TRUE(eventually([&] { return pool->thread_count() == 0; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ran.load(), spawners * per_spawner) << "a job ran twice";
}

TEST(LookupShare, NoShareMeansTheLookupIsDroppedUnrun) {
    auto* pool = test::keep_forever(new BlockingPool(2, 10s, 0));
    auto witness = std::make_shared<int>(0);
    bool ran = false;
    const auto spawned = pool->spawn_lookup([witness, &ran] { ran = true; });
    ASSERT_FALSE(spawned);
    EXPECT_FALSE(spawned.error().empty());
    EXPECT_FALSE(ran);
    EXPECT_EQ(witness.use_count(), 1) << "the job was kept";
    // Other work still runs.
    std::promise<void> other;
    ASSERT_TRUE(pool->spawn([&] { other.set_value(); }));
    EXPECT_EQ(other.get_future().wait_for(test::hang_limit), std::future_status::ready);
}

}  // namespace
}  // namespace quessel

// The pool's move-only job.
#include "quesselcore/unique_job.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace quessel {
namespace {

TEST(UniqueJob, RunsACallableThatOnlyMoves) {
    auto owned = std::make_unique<int>(41);
    int seen = 0;
    UniqueJob job([owned = std::move(owned), &seen] { seen = ++*owned; });
    ASSERT_TRUE(job);
    job();
    job();
    EXPECT_EQ(seen, 43) << "the callable keeps its state between calls";
}

TEST(UniqueJob, EmptyUntilGivenACallable) {
    EXPECT_FALSE(UniqueJob());
    EXPECT_FALSE(UniqueJob(nullptr));
}

// The pool counts on both: a moved job leaves nothing behind, and `job = nullptr` frees what the
// job holds before the thread parks.
TEST(UniqueJob, MovingCarriesTheCallableAndNullReleasesIt) {
    auto witness = std::make_shared<int>(0);
    UniqueJob first([witness] { ++*witness; });
    EXPECT_EQ(witness.use_count(), 2);

    UniqueJob second = std::move(first);
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from job is what is tested
    EXPECT_FALSE(first);
    EXPECT_EQ(witness.use_count(), 2) << "the move copied the callable";
    second();
    EXPECT_EQ(*witness, 1);

    UniqueJob third;
    third = std::move(second);
    // NOLINTNEXTLINE(bugprone-use-after-move): as above
    EXPECT_FALSE(second);
    third = nullptr;
    EXPECT_FALSE(third);
    EXPECT_EQ(witness.use_count(), 1) << "the callable outlived its job";
}

TEST(UniqueJob, DestroyingTheJobDestroysTheCallable) {
    auto witness = std::make_shared<int>(0);
    {
        UniqueJob job([witness] {});
        EXPECT_EQ(witness.use_count(), 2);
    }
    EXPECT_EQ(witness.use_count(), 1);
}

}  // namespace
}  // namespace quessel

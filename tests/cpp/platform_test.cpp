// Error texts: "{system message} (os error {code})", trimmed as the system gives them.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <cerrno>

#include "quesselcore/errors.hpp"
#include "quesselcore/platform.hpp"
#include "support.hpp"

namespace quessel {
namespace {

TEST(OsError, SystemMessageAndCode) {
    const IoError error = IoError::os(ECONNREFUSED);
    EXPECT_EQ(error.kind, IoError::Kind::os);
    EXPECT_EQ(error.text, "Connection refused (os error 111)");
}

TEST(OsError, UnknownCodeStillHasAText) {
    EXPECT_EQ(IoError::os(98765).text, "Unknown error 98765 (os error 98765)");
}

struct TrimCase {
    const char* name;
    std::string message;
    std::string text;
};

class MessageTrim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(MessageTrim, TrailingControlsGo) {
    EXPECT_EQ(IoError::resolver(5, GetParam().message).text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    SystemMessage, MessageTrim,
    ::testing::Values(TrimCase{"cr_lf", "Access is denied.\r\n", "Access is denied. (os error 5)"},
                      TrimCase{"tab_ff_space", "Denied \t\f \n", "Denied (os error 5)"},
                      TrimCase{"vertical_tab_kept", "Denied\v", "Denied\v (os error 5)"},
                      TrimCase{"inner_line_breaks_kept", "Two\r\nlines\r\n",
                               "Two\r\nlines (os error 5)"},
                      TrimCase{"nothing_but_controls", "\r\n", " (os error 5)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolverError, GaiTextWithItsCode) {
    const auto error = platform::resolver_error(EAI_NONAME, 0);
    EXPECT_EQ(error.code, EAI_NONAME);
    EXPECT_EQ(IoError::resolver(error.code, error.message).text,
              "Name or service not known (os error -2)");
}

TEST(ResolverError, SystemFailureUsesErrno) {
    const auto error = platform::resolver_error(EAI_SYSTEM, EMFILE);
    EXPECT_EQ(error.code, EMFILE);
    EXPECT_EQ(IoError::resolver(error.code, error.message).text,
              "Too many open files (os error 24)");
}

TEST(ThreadError, SystemMessageAndCode) {
    EXPECT_EQ(platform::thread_error_message(EAGAIN),
              "Resource temporarily unavailable (os error 11)");
}

TEST(IoErrorText, FixedTexts) {
    EXPECT_EQ(IoError::write_zero().text, "write zero");
    EXPECT_EQ(IoError::message("early eof").text, "early eof");
}

TEST(Failure, CancelledWaitIsNoRegistryError) {
    EXPECT_TRUE(std::holds_alternative<Cancelled>(to_failure(IoError::cancelled())));
    const auto failure = to_failure(IoError::os(ECONNRESET));
    ASSERT_TRUE(std::holds_alternative<RegistryError>(failure));
    EXPECT_EQ(std::get<RegistryError>(failure).message, "Connection reset by peer (os error 104)");
}

// The kernel's descriptor table size, as /proc reports it.
std::size_t descriptor_table_size() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    std::size_t size = 0;
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::sscanf(line, "FDSize: %zu", &size) == 1) break;
    std::fclose(status);
    return size;
}

// Sets the soft open-file limit for one test and puts the old one back.
class SoftFileLimit {
public:
    explicit SoftFileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit changed = saved_;
        changed.rlim_cur = soft;
        ok_ = soft <= saved_.rlim_max && ::setrlimit(RLIMIT_NOFILE, &changed) == 0;
    }
    ~SoftFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

TEST(DescriptorTable, GrowsToTheCountAskedAndLeavesNothingOpen) {
    const std::size_t before = descriptor_table_size();
    ASSERT_GT(before, 0u);
    const std::size_t wanted = before * 4;
    SoftFileLimit limit(wanted * 2);
    if (!limit.ok()) GTEST_SKIP() << "the hard open-file limit is too low here";
    const std::size_t open = test::open_descriptors();
    platform::reserve_descriptors(wanted);
    EXPECT_GE(descriptor_table_size(), wanted);
    EXPECT_EQ(test::open_descriptors(), open);
}

TEST(DescriptorTable, StopsAtTheOpenFileLimit) {
    const std::size_t before = descriptor_table_size();
    ASSERT_GT(before, 0u);
    // A limit above the current table and a request far above the limit: the table still
    // grows, up to the limit.
    const std::size_t soft = before * 2;
    SoftFileLimit limit(soft);
    if (!limit.ok()) GTEST_SKIP() << "the hard open-file limit is too low here";
    const std::size_t open = test::open_descriptors();
    platform::reserve_descriptors(soft * 64);
    EXPECT_GE(descriptor_table_size(), soft);
    EXPECT_EQ(test::open_descriptors(), open);
}

TEST(WakeWord, AWakeBeforeTheWaitIsKeptAndTakenOnce) {
    platform::WakeWord word{0};
    platform::wake(word);
    EXPECT_TRUE(platform::wait_for_wake(word, std::chrono::milliseconds(0)));
    // Taken: the next wait finds nothing.
    EXPECT_FALSE(platform::wait_for_wake(word, std::chrono::milliseconds(5)));
}

TEST(WakeWord, TimesOutWhenNobodyWakes) {
    platform::WakeWord word{0};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::wait_for_wake(word, std::chrono::milliseconds(20)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(WakeWord, AWaitingThreadIsWoken) {
    platform::WakeWord word{0};
    std::atomic<bool> woken{false};
    std::thread waiter([&] { woken = platform::wait_for_wake(word, std::chrono::seconds(60)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // most likely asleep by now
    platform::wake(word);
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_EQ(word.load(), 0u);
}

}  // namespace
}  // namespace quessel

// Error texts: "{system message} (os error {code})", trimmed as the system gives them.
#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>

#include "quesselcore/errors.hpp"
#include "quesselcore/platform.hpp"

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
                      TrimCase{"inner_line_breaks_kept", "Two\r\nlines\r\n", "Two\r\nlines (os error 5)"},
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
    EXPECT_EQ(platform::thread_error_message(EAGAIN), "Resource temporarily unavailable (os error 11)");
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

}  // namespace
}  // namespace quessel

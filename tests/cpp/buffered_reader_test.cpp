// The reply reader's fill, line and exact-read rules, over a real loopback connection whose
// peer the test writes to directly.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/this_coro.hpp>

#include <optional>
#include <string>

#include "quesselcore/buffered_reader.hpp"
#include "quesselcore/transport.hpp"
#include "support.hpp"

namespace quessel {
namespace {

using asio::ip::tcp;

class Reader : public test::NoLeakTest {
protected:
    void SetUp() override {
        NoLeakTest::SetUp();
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), ntohs(address.sin_port));
        auto connected = test::run([&]() -> asio::awaitable<std::expected<tcp::socket, IoError>> {
            co_return co_await connect_any(std::span(&endpoint, 1), cancel_);
        }());
        peer_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        ASSERT_TRUE(connected) << connected.error().text;
        ASSERT_GE(peer_, 0);
        client_.emplace(std::move(*connected));
    }

    void TearDown() override {
        if (peer_ >= 0) ::close(peer_);
        client_.reset();
        NoLeakTest::TearDown();
    }

    // The peer sends `bytes`; returns once they are all queued at the client.
    void peer_sends(const std::string& bytes) {
        ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
        sent_ += bytes.size();
        if (!client_) FAIL() << "the client never connected";
        test::wait_queued(client_->native_handle(), sent_);
    }

    void peer_closes() const { ::shutdown(peer_, SHUT_WR); }

    // Runs `steps` with a fresh reader over the client's end.
    template <typename Steps>
    void with_reader(Steps steps) {
        test::run([&]() -> asio::awaitable<void> {
            BufferedReader reader(*client_, cancel_);
            co_await steps(reader);
        }());
    }

    CancelState cancel_;
    std::optional<tcp::socket> client_;
    int peer_ = -1;
    std::size_t sent_ = 0;
};

std::string numbered(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

TEST_F(Reader, LineEndsAtLineFeedAndTheRestStays) {
    peer_sends("A5\nhello C\n");
    with_reader([](BufferedReader& reader) -> asio::awaitable<void> {
        std::string line;
        auto n = co_await reader.read_line(line);
        EXPECT_EQ(n, 3u);
        EXPECT_EQ(line, "A5\n");
        // One receive took everything that was queued, and no more was asked for.
        EXPECT_EQ(reader.available(), 8u);
        std::string block(5, '\0');
        EXPECT_TRUE(co_await reader.read_exact(block));
        EXPECT_EQ(block, "hello");
        EXPECT_EQ(reader.available(), 3u);
    });
}

TEST_F(Reader, FillTakesAtMostTheBuffer) {
    peer_sends("A29\n" + numbered(20000));
    with_reader([](BufferedReader& reader) -> asio::awaitable<void> {
        std::string line;
        EXPECT_EQ(co_await reader.read_line(line), 4u);
        EXPECT_EQ(reader.available(), BufferedReader::capacity - 4);
    });
}

TEST_F(Reader, LargeReadOnEmptyBufferBypassesIt) {
    const std::string bytes = numbered(20000);
    peer_sends(bytes);
    with_reader([&](BufferedReader& reader) -> asio::awaitable<void> {
        std::string first(9000, '\0');
        EXPECT_TRUE(co_await reader.read_exact(first));
        EXPECT_EQ(first, bytes.substr(0, 9000));
        EXPECT_EQ(reader.available(), 0u);
        std::string second(100, '\0');
        EXPECT_TRUE(co_await reader.read_exact(second));
        EXPECT_EQ(second, bytes.substr(9000, 100));
        EXPECT_EQ(reader.available(), BufferedReader::capacity - 100);
    });
}

TEST_F(Reader, HeldBytesComeFirstThenFills) {
    const std::string bytes = numbered(20000);
    peer_sends(bytes);
    with_reader([&](BufferedReader& reader) -> asio::awaitable<void> {
        std::string first(100, '\0');
        EXPECT_TRUE(co_await reader.read_exact(first));
        EXPECT_EQ(reader.available(), 8092u);
        // 8092 held bytes, then a fill for the remaining 908 (less than a buffer: no bypass).
        std::string second(9000, '\0');
        EXPECT_TRUE(co_await reader.read_exact(second));
        EXPECT_EQ(second, bytes.substr(100, 9000));
        EXPECT_EQ(reader.available(), BufferedReader::capacity - 908);
    });
}

TEST_F(Reader, LineLongerThanTheBuffer) {
    const std::string long_line = std::string(10000, 'y') + "\n";
    peer_sends(long_line + "rest");
    with_reader([&](BufferedReader& reader) -> asio::awaitable<void> {
        std::string line;
        EXPECT_EQ(co_await reader.read_line(line), long_line.size());
        EXPECT_EQ(line, long_line);
        EXPECT_EQ(reader.available(), 4u);
    });
}

TEST_F(Reader, CharacterSplitAcrossFillsIsValid) {
    const std::string text = std::string(BufferedReader::capacity - 1, 'a') + "\xC3\xA9\n";
    peer_sends(text);
    with_reader([&](BufferedReader& reader) -> asio::awaitable<void> {
        std::string line;
        EXPECT_EQ(co_await reader.read_line(line), text.size());
        EXPECT_EQ(line, text);
    });
}

TEST_F(Reader, LastLineWithoutLineFeedThenEndOfStream) {
    peer_sends("abc");
    peer_closes();
    with_reader([](BufferedReader& reader) -> asio::awaitable<void> {
        std::string line;
        EXPECT_EQ(co_await reader.read_line(line), 3u);
        EXPECT_EQ(line, "abc");
        EXPECT_EQ(co_await reader.read_line(line), 0u);
        EXPECT_EQ(line, "abc");
    });
}

TEST_F(Reader, InvalidLineIsSetBackAndConsumed) {
    peer_sends("\xFF\nnext\n");
    with_reader([](BufferedReader& reader) -> asio::awaitable<void> {
        std::string line = "ok";
        auto n = co_await reader.read_line(line);
        EXPECT_FALSE(n);
        if (!n) {
            EXPECT_EQ(n.error().text, "stream did not contain valid UTF-8");
        }
        EXPECT_EQ(line, "ok");
        EXPECT_EQ(co_await reader.read_line(line), 5u);
        EXPECT_EQ(line, "oknext\n");
    });
}

TEST_F(Reader, EarlyEof) {
    peer_sends("abc");
    peer_closes();
    with_reader([](BufferedReader& reader) -> asio::awaitable<void> {
        std::string block(5, '\0');
        auto read = co_await reader.read_exact(block);
        EXPECT_FALSE(read);
        if (!read) {
            EXPECT_EQ(read.error().text, "early eof");
        }
    });
}

TEST_F(Reader, EmptyExactReadCompletesAtOnce) {
    // Nothing is sent and the peer stays open: any receive would wait forever.
    with_reader([](BufferedReader& reader) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await reader.read_exact({}));
    });
}

TEST_F(Reader, ShutDownForReceivingIsTheEndOfTheStream) {
    if (!client_) FAIL() << "the client never connected";
    ASSERT_EQ(::shutdown(client_->native_handle(), SHUT_RD), 0);
    with_reader([](BufferedReader& reader) -> asio::awaitable<void> {
        std::string line;
        EXPECT_EQ(co_await reader.read_line(line), 0u);
    });
}

TEST_F(Reader, ResetIsAnOsError) {
    const linger abort{1, 0};
    ::setsockopt(peer_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(peer_);
    peer_ = -1;
    with_reader([](BufferedReader& reader) -> asio::awaitable<void> {
        std::string line;
        auto n = co_await reader.read_line(line);
        EXPECT_FALSE(n);
        if (!n) {
            EXPECT_EQ(n.error().text, "Connection reset by peer (os error 104)");
        }
    });
}

}  // namespace
}  // namespace quessel

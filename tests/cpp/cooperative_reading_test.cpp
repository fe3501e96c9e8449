// A reply that arrives as fast as loopback allows never makes its reader wait: the reader still
// gives its worker back after a budget of bytes, so that the worker's other tasks go on and a
// cancellation ends the stream. The test runtime has one worker: every task here shares it.
//
// No clock decides anything. The stream sends a bounded first part, which the reader takes in
// (its receive window grows as it does), and then flows on only while the worker is held: its
// server queues far more than a budget for the reader, and a small query's reply arrives; once the
// worker is let go, a reader that keeps it until its socket runs dry reads all that was queued
// before the small query can complete, while one that gives it back lets the small query
// complete within a budget or two. The stream ends only when the test says so, after the
// outcomes are in. (A stream that flowed before the hold would fill the send queue while this
// thread waited for its turn, and leave no room for what the hold queues.)
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <semaphore>
#include <string>

#include "quesselcore/block_watcher.hpp"
#include "quesselcore/buffered_reader.hpp"
#include "script_server.hpp"
#include "support.hpp"

namespace quessel {
namespace {

using namespace test;

// What the stream's server has queued for the reader, beyond all it read, when the worker is
// let go: 64 budgets (16 MiB), and a budget more, so that a reader that runs the socket dry
// is told of at least `queued` bytes (it tells every 64 KiB).
constexpr std::size_t queued = 64 * BufferedReader::turn_budget;
constexpr std::size_t queued_beyond = queued + BufferedReader::turn_budget;
// What the stream's reader may take between the hold and each outcome: a reader that gives its
// worker back takes a budget or two; one that reads on until its socket runs dry takes all that
// was queued, unless the kernel's refills of its socket fall behind it and it runs dry early,
// hence a bound well under `queued`.
constexpr std::size_t taken_at_most = 16 * BufferedReader::turn_budget;

constexpr std::string_view stream_line = "A1073741824\n";
// The stream's first part, read before the worker is held.
constexpr std::size_t first_part = std::size_t{32} << 20;

// What the server sends at a time: large sends, so that it outpaces a reader that fills fresh
// pages.
const std::string& piece() {
    static const std::string text = [] {
        std::string t;
        while (t.size() < (std::size_t{1} << 20)) t += "192.0.2.0/24 ";
        return t;
    }();
    return text;
}

constexpr std::string_view small_reply = "A29\n192.0.2.0/24 198.51.100.0/24\nC\n";

template <typename T>
bool ready_in_time(std::future<T>& future) {
    return future.wait_for(hang_limit) == std::future_status::ready;
}

// How far the stream's block was read: the end of the last piece the reader told of (it tells
// every 64 KiB of ready text, on the worker's thread).
class Progress final : public BlockWatcher {
public:
    void pieces_arrived(char*, PieceList pieces) noexcept override {
        read = pieces.back().offset + std::size_t{pieces.back().length};
    }
    void adopt_block(Block) noexcept override {}  // nobody else reads it

    std::size_t read = 0;
};

struct Stream {
    Outcome outcome;
    std::size_t read_at_end = 0;
};

asio::awaitable<Stream> fetch_stream(std::string address, CancelState& cancel, Progress& progress) {
    Stream stream;
    auto client = co_await RegistryClient::connect(address, runtime().blocking(), cancel);
    if (!client) {
        stream.outcome = std::unexpected(client.error());
        co_return stream;
    }
    auto prefixes = co_await client->route_prefixes(3333, cancel, &progress);
    if (!prefixes) stream.outcome = std::unexpected(prefixes.error());
    stream.read_at_end = progress.read;
    co_return stream;
}

struct Small {
    Outcome outcome;
    std::size_t stream_read = 0;  // how far the stream was read when the small query completed
};

// Completes the small query, then asks for the stream's end as a done callback would: a
// request posted to the worker.
asio::awaitable<Small> fetch_small_then_cancel(std::string address, const Progress& progress,
                                               CancelState& stream_cancel) {
    Small small;
    CancelState own;
    small.outcome = co_await fetch(address, 3333, runtime().blocking(), own);
    small.stream_read = progress.read;
    asio::post(worker(), [&stream_cancel] { stream_cancel.request(); });
    co_return small;
}

// Holds the worker from the moment it runs this until the end of the scope.
class WorkerHeld {
public:
    WorkerHeld() : gates_(std::make_shared<Gates>()) {
        asio::post(worker(), [gates = gates_] {
            gates->running.release();
            gates->release.acquire();
        });
        gates_->running.acquire();
    }
    ~WorkerHeld() { gates_->release.release(); }
    WorkerHeld(const WorkerHeld&) = delete;
    WorkerHeld& operator=(const WorkerHeld&) = delete;

private:
    struct Gates {
        std::binary_semaphore running{0};
        std::binary_semaphore release{0};
    };
    std::shared_ptr<Gates> gates_;
};

class CooperativeReading : public NoLeakTest {};

TEST_F(CooperativeReading, SmallQueryAndCancellationGoOnWhileAStreamArrives) {
    // Announced far beyond what the reader takes in: the stream ends by the test's word only.
    // Its first go() starts it, the second ends it.
    ScriptServer stream({await_query(), send(std::string(stream_line)),
                         send_endlessly(piece(), first_part), await_go(),
                         stream_until_go(piece(), ~std::size_t{0})});
    ScriptServer small({await_query(), await_go(), send(std::string(small_reply)), await_taken(),
                        close_connection()});
    Progress progress;
    CancelState stream_cancel;
    auto streamed = asio::co_spawn(
        worker(), fetch_stream(stream.address(), stream_cancel, progress), asio::use_future);
    stream.wait_sent(stream_line.size() + first_part);  // the block is under way
    auto fetched =
        asio::co_spawn(worker(), fetch_small_then_cancel(small.address(), progress, stream_cancel),
                       asio::use_future);
    small.wait_received(9);  // the small query waits for its reply

    std::size_t read_before = 0;
    {
        const WorkerHeld held;
        read_before = progress.read;
        const std::size_t sent_before = stream.sent();
        stream.go();
        stream.wait_sent(sent_before + queued_beyond);
        small.go();
        // In the client's socket, not only sent: what the worker finds when it is let go.
        small.wait_taken(small_reply.size());
    }
    const bool small_in_time = ready_in_time(fetched);
    const bool stream_in_time = ready_in_time(streamed);
    stream.go();
    ASSERT_TRUE(small_in_time && stream_in_time) << "a query did not end";

    const Small done = fetched.get();
    const Stream end = streamed.get();
    EXPECT_EQ(show(done.outcome), "prefixes: 192.0.2.0/24 198.51.100.0/24");
    EXPECT_LT(done.stream_read - read_before, taken_at_most)
        << "the small query completed only once the stream had run dry";
    EXPECT_EQ(show(end.outcome), "Cancelled");
    EXPECT_LT(end.read_at_end - read_before, taken_at_most)
        << "the cancellation took effect only once the stream had run dry";
    EXPECT_TRUE(stream.finish().client_closed);
    EXPECT_EQ(small.finish().received, "!gAS3333\n");
}

}  // namespace
}  // namespace quessel

// Stress for the runtime and the registry client, meant for ThreadSanitizer: thousands of
// queries at once against an in-process fixture server that answers each connection in one of
// nine ways, with cancellations posted to the query's worker from the callers' threads, the way
// the Python layer's done callback posts them. Outcomes travel back the way the module hands
// them over: through the blocking pool, then posted to the caller's own loop. Every query has a
// block watcher that reads what it is told on pool threads while the block still arrives, as
// the module's early strings do; one large reply in sixteen is over a megabyte, so watched,
// and every other such reply stops short.
//
// Checks: every query ended, with the outcome its server behaviour calls for, or Cancelled
// when (and only when) a cancellation was sent; a watched block's told pieces and the
// outcome's pieces make the whole list, and a watched block dropped before the end went to its
// watcher; a first line that never ends was cut off by the client while the server still sent
// it; the process has as many descriptors open as before the run. Exits 1 on the first
// broken check, or when queries are still running at the deadline.
//
//   stress_core [--queries N] [--in-flight N] [--workers N] [--callers N] [--seed N]
//               [--deadline SECONDS]

#include <asio/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <format>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "quesselcore/block_watcher.hpp"
#include "quesselcore/cancel_state.hpp"
#include "quesselcore/registry_client.hpp"
#include "quesselcore/runtime.hpp"

namespace {

using namespace quessel;
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "stress_core: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// ---- What the fixture server does with a connection ------------------------------------

enum class Behaviour { good, large, no_key, close_before_reply, close_mid_block, invalid_utf8,
                       trickle, hang, endless_first_line };
constexpr std::size_t behaviour_count = 9;
constexpr std::array<const char*, behaviour_count> behaviour_names = {
    "good", "large", "no key (D)", "close before reply", "close mid-block", "invalid UTF-8",
    "slow trickle", "hang", "endless first line"};

// "A1", then digits with no LF, until the client goes away. Bounded, so that a client that
// keeps reading cannot keep the server going: far more than a client may take, and a time.
constexpr std::size_t endless_cap = std::size_t{16} << 20;
constexpr auto endless_time_limit = 10s;
const std::string endless_chunk = [] {
    std::string chunk;
    while (chunk.size() < 16384) chunk += "0123456789";
    return chunk;
}();

const std::string small_block = "192.0.2.0/24 198.51.100.0/24\n203.0.113.0/24\n";
constexpr std::size_t large_prefixes = 20000;

std::string make_large_block() {
    std::string block;
    for (std::size_t i = 0; i < large_prefixes; ++i)
        block += std::format("10.{}.{}.0/24{}", i / 256 % 256, i % 256, i % 7 ? ' ' : '\n');
    return block;
}
const std::string large_block = make_large_block();

// Over watched_from, so that a watcher is told of it as it arrives.
constexpr std::size_t huge_prefixes = 80000;

std::string huge_prefix(std::size_t i) {
    return std::format("{}.{}.{}.0/24", 10 + i / 65536, i / 256 % 256, i % 256);
}

std::string make_huge_block() {
    std::string block;
    for (std::size_t i = 0; i < huge_prefixes; ++i)
        block += huge_prefix(i) + (i % 5 ? " " : "\r\n");
    return block;
}
const std::string huge_block = make_huge_block();

std::string reply_around(const std::string& block) {
    return std::format("A{}\n{}C\n", block.size(), block);
}

// The asn tells the server what to do: its remainder by 9 is the behaviour. One large reply in
// sixteen is the huge block.
Behaviour behaviour_of(std::int64_t asn) { return static_cast<Behaviour>(asn % behaviour_count); }
bool is_huge(std::int64_t asn) {
    return behaviour_of(asn) == Behaviour::large && asn / behaviour_count % 16 == 0;
}
// Every other huge reply stops at seven tenths and the server closes: the watcher keeps it.
bool is_cut_huge(std::int64_t asn) { return is_huge(asn) && asn / behaviour_count / 16 % 2 == 1; }

class FixtureServer {
public:
    explicit FixtureServer(std::size_t threads) {
        asio::co_spawn(context_, accept_loop(), asio::detached);
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~FixtureServer() {
        work_.reset();
        asio::post(context_, [this] { acceptor_.close(); });
        for (auto& t : threads_) t.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Endless first lines that the client closed while they were being sent, and those that
    // the server stopped sending itself (at its cap or time limit: the client kept reading).
    std::size_t endless_cut_off() const { return endless_.cut_off.load(); }
    std::size_t endless_not_cut_off() const { return endless_.not_cut_off.load(); }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [error, socket] = co_await acceptor_.async_accept(use_tuple);
            if (error == asio::error::operation_aborted) co_return;
            if (error) continue;  // e.g. the client reset before the accept
            asio::co_spawn(context_, session(std::move(socket), endless_), asio::detached);
        }
    }

    struct EndlessTally {
        std::atomic<std::size_t> cut_off{0};
        std::atomic<std::size_t> not_cut_off{0};
    };

    static asio::awaitable<void> session(asio::ip::tcp::socket socket, EndlessTally& endless) {
        std::string query;
        auto [read_error, n] =
            co_await asio::async_read_until(socket, asio::dynamic_buffer(query), '\n', use_tuple);
        if (read_error) co_return;
        std::int64_t asn = -1;
        std::from_chars(query.data() + 4, query.data() + n - 1, asn);  // after "!gAS"
        if (!query.starts_with("!gAS") || asn < 0)
            die("the fixture got a malformed query: " + query);

        switch (behaviour_of(asn)) {
        case Behaviour::good: co_await send(socket, reply_around(small_block)); break;
        case Behaviour::large:
            if (!is_huge(asn)) {
                co_await send(socket, reply_around(large_block));
                break;
            }
            // In pieces, a little apart, so that cancellations land while it arrives.
            if (is_cut_huge(asn)) {
                const std::string reply = reply_around(huge_block);
                co_await send_in_pieces(socket, reply.substr(0, reply.size() * 7 / 10),
                                        128 * 1024);
            } else {
                co_await send_in_pieces(socket, reply_around(huge_block), 128 * 1024);
            }
            break;
        case Behaviour::no_key: co_await send(socket, "D\n"); break;
        case Behaviour::close_before_reply: break;
        case Behaviour::close_mid_block:
            co_await send(socket, "A1000\n" + large_block.substr(0, 300));
            break;
        case Behaviour::invalid_utf8: co_await send(socket, "A10\nabcd\xff" "efgh\nC\n"); break;
        case Behaviour::trickle:
            co_await send_in_pieces(socket, reply_around(small_block), 7);
            break;
        case Behaviour::endless_first_line:
            ++(co_await send_endless_line(socket) ? endless.cut_off : endless.not_cut_off);
            break;
        case Behaviour::hang: {
            // Until the client goes away.
            char sink[64];
            for (;;) {
                auto [error, got] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
                if (error) break;
            }
            break;
        }
        }
        asio::error_code ignored;
        socket.close(ignored);
    }

    // True when the client went away while the line was still being sent.
    static asio::awaitable<bool> send_endless_line(asio::ip::tcp::socket& socket) {
        const auto until = std::chrono::steady_clock::now() + endless_time_limit;
        if (!co_await send(socket, "A1")) co_return true;
        for (std::size_t sent = 0; sent < endless_cap; sent += endless_chunk.size()) {
            if (std::chrono::steady_clock::now() > until) break;
            if (!co_await send(socket, endless_chunk)) co_return true;
        }
        co_return false;
    }

    // Each piece after a pause of 1 ms.
    static asio::awaitable<void> send_in_pieces(asio::ip::tcp::socket& socket,
                                                const std::string& reply, std::size_t piece) {
        asio::steady_timer timer(socket.get_executor());
        for (std::size_t at = 0; at < reply.size(); at += piece) {
            timer.expires_after(1ms);
            co_await timer.async_wait(use_tuple);
            if (!co_await send(socket, reply.substr(at, piece))) break;
        }
    }

    static asio::awaitable<bool> send(asio::ip::tcp::socket& socket, std::string bytes) {
        auto [error, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
        co_return !error;  // a cancelled client may be gone already
    }

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
    asio::ip::tcp::acceptor acceptor_{context_, {asio::ip::address_v4::loopback(), 0}};
    std::vector<std::thread> threads_;
    EndlessTally endless_;
};

// ---- Queries -----------------------------------------------------------------------------

using Outcome = std::expected<RoutePrefixes, QueryFailure>;

// Reads the pieces it is told of on a thread of the blocking pool, while the worker goes on
// receiving into the same block, and keeps a block that is dropped: what the module's early
// strings do, with copies for strings.
class StressWatcher final : public BlockWatcher,
                            public std::enable_shared_from_this<StressWatcher> {
public:
    explicit StressWatcher(BlockingPool& pool) : pool_(pool) {}

    void pieces_arrived(char* block, PieceList pieces) noexcept override {
        {
            std::lock_guard lock(mutex_);
            block_ = block;
            told_.push_back(std::move(pieces));
            ++tells_;
        }
        // Refused only when no thread can be made; what is told is then read at the end.
        (void)pool_.spawn([self = shared_from_this()] { self->take_up(); });
    }

    void adopt_block(Block block) noexcept override {
        std::lock_guard lock(mutex_);
        kept_ = std::move(block);
        ++keeps_;
    }

    // The strings of every piece told so far, read on any thread.
    void take_up() {
        std::lock_guard lock(mutex_);
        for (; !told_.empty(); told_.pop_front())
            for (const Piece piece : told_.front())
                strings_.emplace_back(block_ + piece.offset, piece.length);
    }

    // For the caller, once the query has ended.
    std::vector<std::string> strings() {
        take_up();
        std::lock_guard lock(mutex_);
        return strings_;
    }
    std::size_t tells() {
        std::lock_guard lock(mutex_);
        return tells_;
    }
    std::size_t keeps() {
        std::lock_guard lock(mutex_);
        return keeps_;
    }
    bool kept_whole() {
        std::lock_guard lock(mutex_);
        return kept_.data() == block_ && kept_.size() == huge_block.size();
    }

private:
    BlockingPool& pool_;
    std::mutex mutex_;
    char* block_ = nullptr;
    std::deque<PieceList> told_;
    std::vector<std::string> strings_;
    std::size_t tells_ = 0;
    std::size_t keeps_ = 0;
    Block kept_;
};

struct Query {
    std::int32_t asn;
    Behaviour behaviour;
    std::string address;
    asio::io_context* worker = nullptr;
    // Shared by the task and every cancellation posted to the worker: a request may arrive
    // after the task has ended.
    std::shared_ptr<CancelState> cancel = std::make_shared<CancelState>();
    std::shared_ptr<StressWatcher> watcher;
    // Touched only on the caller's thread.
    bool cancel_sent = false;
    std::optional<asio::steady_timer> cancel_timer;
};

std::string describe(const Outcome& outcome) {
    if (outcome) return std::format("{} prefixes", outcome->size());
    return quessel::describe(outcome.error());
}

bool has_error(const Outcome& outcome, std::string_view text) {
    const auto* error = outcome ? nullptr : std::get_if<RegistryError>(&outcome.error());
    return error && error->message == text;
}

bool has_prefixes(const Outcome& outcome, std::size_t count, std::string_view first,
                  std::string_view last) {
    return outcome && outcome->size() == count && (*outcome)[0] == first &&
           (*outcome)[count - 1] == last;
}

// Whether the outcome is the one the server's behaviour calls for.
bool expected_outcome(Behaviour behaviour, const Outcome& outcome) {
    switch (behaviour) {
    case Behaviour::good:
    case Behaviour::trickle: return has_prefixes(outcome, 3, "192.0.2.0/24", "203.0.113.0/24");
    case Behaviour::large:
        return has_prefixes(outcome, large_prefixes, "10.0.0.0/24",
                            std::format("10.{}.{}.0/24", (large_prefixes - 1) / 256 % 256,
                                        (large_prefixes - 1) % 256));
    case Behaviour::no_key: return has_error(outcome, "cannot parse integer from empty string");
    case Behaviour::close_before_reply:
        return !outcome && std::holds_alternative<UnexpectedFailure>(outcome.error());
    case Behaviour::close_mid_block: return has_error(outcome, "early eof");
    case Behaviour::invalid_utf8:
        return has_error(outcome, "invalid utf-8 sequence of 1 bytes from index 4");
    case Behaviour::hang: return false;  // only a cancellation ends it
    case Behaviour::endless_first_line:
        return has_error(outcome, "first line of the reply exceeds 1024 bytes");
    }
    return false;
}

struct Tally {
    std::mutex mutex;
    std::array<std::size_t, behaviour_count> finished{};
    std::array<std::size_t, behaviour_count> cancelled{};
    std::array<std::size_t, behaviour_count> started{};
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> running{0};
    std::atomic<std::size_t> most_running{0};
    std::atomic<std::size_t> watched_lists{0};  // huge replies delivered after being watched
    std::atomic<std::size_t> kept_blocks{0};    // watched blocks dropped and kept
};

struct Settings {
    std::size_t queries = 10000;
    std::size_t in_flight = 1000;
    std::size_t workers = 4;
    std::size_t callers = 4;
    std::uint64_t seed = 1;
    std::chrono::seconds deadline{600};
};

// One caller: a thread with a loop of its own, standing in for an asyncio event loop.
class Caller {
public:
    Caller(Runtime& runtime, std::uint16_t port, Tally& tally, std::size_t queries,
           std::size_t in_flight, std::uint64_t seed, std::size_t first_id)
        : runtime_(runtime), port_(port), tally_(tally), queries_(queries),
          in_flight_(in_flight), random_(seed), next_id_(first_id) {}

    void run() {
        if (queries_ == 0) return;
        asio::post(loop_, [this] {
            for (std::size_t i = 0; i < in_flight_ && started_ < queries_; ++i) start_one();
        });
        loop_.run();
    }

private:
    void start_one() {
        const std::size_t id = next_id_++;
        ++started_;
        auto query = std::make_shared<Query>();
        query->behaviour = static_cast<Behaviour>(pick(behaviour_count));
        query->asn = static_cast<std::int32_t>(id * behaviour_count +
                                               static_cast<std::size_t>(query->behaviour));
        // One in eight resolves a name on the blocking pool; the rest connect to a literal.
        query->address = std::format("{}:{}", pick(8) == 0 ? "localhost" : "127.0.0.1", port_);
        query->worker = &runtime_.next_worker();
        query->watcher = std::make_shared<StressWatcher>(runtime_.blocking());
        {
            std::lock_guard lock(tally_.mutex);
            ++tally_.started[static_cast<std::size_t>(query->behaviour)];
        }

        asio::co_spawn(*query->worker, run_query(query), [](std::exception_ptr e) {
            if (e) die("a query task threw");
        });
        // A hanging server is left only by cancelling; a share of the rest is cancelled too, at
        // once (before the task has started, or while it connects), soon or late.
        if (query->behaviour == Behaviour::hang || pick(4) == 0) {
            static constexpr std::array<std::size_t, 4> spans_us = {1, 500, 5000, 20000};
            const std::size_t span = spans_us[pick(spans_us.size())];
            if (span == 1) {
                send_cancel(*query);
                return;
            }
            query->cancel_timer.emplace(loop_, std::chrono::microseconds(pick(span)));
            query->cancel_timer->async_wait([query](asio::error_code error) {
                if (!error) send_cancel(*query);
            });
        }
    }

    // What the done callback of a cancelled future does: post the request to the task's worker.
    static void send_cancel(Query& query) {
        query.cancel_sent = true;
        asio::post(*query.worker, [cancel = query.cancel] { cancel->request(); });
    }

    asio::awaitable<void> run_query(std::shared_ptr<Query> query) {
        const std::size_t running = tally_.running.fetch_add(1) + 1;
        std::size_t most = tally_.most_running.load();
        while (running > most && !tally_.most_running.compare_exchange_weak(most, running)) {}
        CancelState& cancel = *query->cancel;
        Outcome outcome = std::unexpected(QueryFailure{Cancelled{}});
        {
            auto client =
                co_await RegistryClient::connect(query->address, runtime_.blocking(), cancel);
            if (client) {
                outcome =
                    co_await client->route_prefixes(query->asn, cancel, query->watcher.get());
            } else if (std::holds_alternative<RegistryError>(client.error())) {
                outcome = std::unexpected(QueryFailure{RegistryError{
                    "connect: " + std::get<RegistryError>(client.error()).message}});
            } else {
                outcome = std::unexpected(client.error());
            }
        }  // the client, and its connection, end here
        tally_.running.fetch_sub(1);
        // The hand-over: a pool thread passes the outcome on to the caller's loop.
        auto handed = runtime_.blocking().spawn(
            [this, query, outcome = std::move(outcome)]() mutable {
                asio::post(loop_, [this, query, outcome = std::move(outcome)]() mutable {
                    finish(*query, outcome);
                });
            });
        if (!handed) die("the blocking pool refused the hand-over: " + handed.error());
    }

    void finish(Query& query, const Outcome& outcome) {
        const auto b = static_cast<std::size_t>(query.behaviour);
        const bool cancelled = !outcome && std::holds_alternative<Cancelled>(outcome.error());
        if (cancelled && !query.cancel_sent)
            die(std::format("asn {} ({}) ended cancelled, but no cancellation was sent",
                            query.asn, behaviour_names[b]));
        if (is_huge(query.asn)) {
            check_watched(query, outcome, cancelled);
        } else if (query.watcher->tells() != 0) {
            die(std::format("asn {}: a block under {} bytes was watched", query.asn,
                            watched_from));
        } else if (!cancelled && !expected_outcome(query.behaviour, outcome)) {
            die(std::format("asn {} ({}, via {}) ended with {}", query.asn, behaviour_names[b],
                            query.address, describe(outcome)));
        }
        if (query.cancel_timer) query.cancel_timer->cancel();
        {
            std::lock_guard lock(tally_.mutex);
            ++(cancelled ? tally_.cancelled : tally_.finished)[b];
        }
        tally_.done.fetch_add(1);
        if (started_ < queries_) start_one();
        if (++finished_ == queries_) open_.reset();
    }

    // A huge reply: the watcher's strings, then the outcome's pieces, are the whole list; a
    // watched block that did not make it to the end went to the watcher, whole.
    void check_watched(Query& query, const Outcome& outcome, bool cancelled) {
        StressWatcher& watcher = *query.watcher;
        const std::size_t tells = watcher.tells(), keeps = watcher.keeps();
        if (outcome) {
            if (keeps != 0) die(std::format("asn {}: a delivered block was kept", query.asn));
            if ((tells != 0) != (outcome->text.watched != 0))
                die(std::format("asn {}: told {} times, {} bytes watched", query.asn, tells,
                                outcome->text.watched));
            std::vector<std::string> all = watcher.strings();
            for (std::size_t i = 0; i < outcome->size(); ++i) all.emplace_back((*outcome)[i]);
            if (is_cut_huge(query.asn))
                die(std::format("asn {}: a reply cut short gave a list", query.asn));
            if (all.size() != huge_prefixes)
                die(std::format("asn {}: {} prefixes of {}", query.asn, all.size(),
                                huge_prefixes));
            for (std::size_t i = 0; i < huge_prefixes; ++i)
                if (all[i] != huge_prefix(i))
                    die(std::format("asn {}: prefix {} is {}", query.asn, i, all[i]));
            if (tells != 0) tally_.watched_lists.fetch_add(1);
            return;
        }
        if (!cancelled && !(is_cut_huge(query.asn) && has_error(outcome, "early eof")))
            die(std::format("asn {} (huge) ended with {}", query.asn, describe(outcome)));
        if (!cancelled && tells == 0)
            die(std::format("asn {}: cut short after seven tenths, never told", query.asn));
        if (keeps != (tells != 0 ? 1u : 0u) || (keeps != 0 && !watcher.kept_whole()))
            die(std::format("asn {}: ended after {} tells, {} blocks kept", query.asn, tells,
                            keeps));
        if (keeps != 0) tally_.kept_blocks.fetch_add(1);
        // What was told is still there to read.
        const std::vector<std::string> told = watcher.strings();
        for (std::size_t i = 0; i < told.size(); ++i)
            if (told[i] != huge_prefix(i))
                die(std::format("asn {}: told prefix {} is {}", query.asn, i, told[i]));
    }

    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }

    Runtime& runtime_;
    const std::uint16_t port_;
    Tally& tally_;
    const std::size_t queries_;
    const std::size_t in_flight_;
    std::mt19937_64 random_;
    std::size_t next_id_;
    std::size_t started_ = 0;
    std::size_t finished_ = 0;
    asio::io_context loop_{1};
    // Keeps the loop running while queries are out on the workers.
    asio::executor_work_guard<asio::io_context::executor_type> open_{loop_.get_executor()};
};

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n - 1;  // the directory's own descriptor
}

std::size_t thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
    return 0;
}

// Runs `queries` queries from `callers` caller threads and waits for all of them.
void run_queries(Runtime& runtime, std::uint16_t port, Tally& tally, const Settings& s,
                 std::size_t queries, std::size_t first_id) {
    const auto deadline = std::chrono::steady_clock::now() + s.deadline;
    const std::size_t before = tally.done.load();
    std::vector<std::unique_ptr<Caller>> callers;
    for (std::size_t i = 0; i < s.callers; ++i) {
        const std::size_t share = queries / s.callers + (i < queries % s.callers ? 1 : 0);
        callers.push_back(std::make_unique<Caller>(
            runtime, port, tally, share, std::max<std::size_t>(1, s.in_flight / s.callers),
            s.seed * 1000 + i + first_id, first_id + i * queries));
    }
    std::vector<std::thread> threads;
    for (auto& c : callers) threads.emplace_back([&c] { c->run(); });
    while (tally.done.load() - before < queries) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::lock_guard lock(tally.mutex);
            std::string stuck;
            for (std::size_t b = 0; b < behaviour_count; ++b) {
                const std::size_t open = tally.started[b] - tally.finished[b] - tally.cancelled[b];
                if (open) stuck += std::format(" {} {};", open, behaviour_names[b]);
            }
            die(std::format("{} queries still running at the deadline:{}",
                            queries - (tally.done.load() - before), stuck));
        }
        std::this_thread::sleep_for(20ms);
    }
    for (auto& t : threads) t.join();
}

Settings parse_settings(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (i + 1 >= argc) die(std::format("{} needs a value", name));
        const std::string_view text = argv[++i];
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc{} || end != text.data() + text.size() || value == 0)
            die(std::format("{}: not a positive number: {}", name, text));
        if (name == "--queries") s.queries = value;
        else if (name == "--in-flight") s.in_flight = value;
        else if (name == "--workers") s.workers = value;
        else if (name == "--callers") s.callers = value;
        else if (name == "--seed") s.seed = value;
        else if (name == "--deadline") s.deadline = std::chrono::seconds(value);
        else die(std::format("unknown option {}", name));
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parse_settings(argc, argv);
    // Two descriptors a query in flight, client and server side.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < 2 * settings.in_flight + 64)
        die(std::format("--in-flight {} needs more descriptors than the limit of {}",
                        settings.in_flight, files.rlim_cur));

    auto runtime = Runtime::start(settings.workers);
    if (!runtime) die(runtime.error());
    FixtureServer server(2);

    // Warm-up: every worker makes its reactor (descriptors it keeps for good) before the count.
    Tally warm_up;
    run_queries(**runtime, server.port(), warm_up, settings, settings.workers * 8, 0);
    std::this_thread::sleep_for(200ms);
    const std::size_t descriptors_before = open_descriptors();

    Tally tally;
    const auto start = std::chrono::steady_clock::now();
    run_queries(**runtime, server.port(), tally, settings, settings.queries,
                settings.workers * 8);
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);

    // The server side closes as it notices the clients go; give it a moment.
    std::size_t descriptors_after = open_descriptors();
    for (int i = 0; i < 500 && descriptors_after != descriptors_before; ++i) {
        std::this_thread::sleep_for(20ms);
        descriptors_after = open_descriptors();
    }
    const std::size_t threads = thread_count();

    std::size_t finished = 0, cancelled = 0;
    for (std::size_t b = 0; b < behaviour_count; ++b) {
        std::printf("  %-20s %6zu ended with their outcome, %6zu cancelled\n", behaviour_names[b],
                    tally.finished[b], tally.cancelled[b]);
        finished += tally.finished[b];
        cancelled += tally.cancelled[b];
    }
    std::printf("  watched huge replies   %6zu delivered, %6zu dropped and kept by the watcher\n",
                tally.watched_lists.load(), tally.kept_blocks.load());
    std::printf("  endless first lines    %6zu cut off by the client, %zu sent to the server's "
                "limit\n", server.endless_cut_off(), server.endless_not_cut_off());
    std::printf("stress_core: %zu queries (%zu running at once at most, %zu workers) in %.1f s: "
                "%zu with their outcome, %zu cancelled; descriptors %zu before, %zu after; "
                "%zu threads (pool at most %zu)\n",
                finished + cancelled, tally.most_running.load(), settings.workers, took.count(),
                finished, cancelled, descriptors_before, descriptors_after, threads,
                (*runtime)->blocking().max_threads());
    if (server.endless_not_cut_off() != 0)
        die(std::format("{} endless first lines were not cut off by the client",
                        server.endless_not_cut_off()));
    if (descriptors_after != descriptors_before)
        die(std::format("{} descriptors before the run, {} after", descriptors_before,
                        descriptors_after));
    // Runtime workers, the pool, the fixture's two threads and this one.
    const std::size_t thread_bound = settings.workers + (*runtime)->blocking().max_threads() + 3;
    if (threads > thread_bound)
        die(std::format("{} threads, more than the bound of {}", threads, thread_bound));
    return 0;
}

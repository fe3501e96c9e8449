// Stress for the runtime and the registry client, meant for ThreadSanitizer: thousands of
// queries at once against an in-process fixture server that answers each connection in one of
// the ways of the shared fault scenarios (fault_scenarios.hpp, the Python stand-in registry's
// too), with cancellations posted to the query's worker from the callers' threads, the way
// the Python layer's done callback posts them. Outcomes travel back the way the module hands
// them over: through the blocking pool, then posted to the caller's own loop. Every query has a
// block watcher that reads what it is told on pool threads while the block still arrives, as
// the module's early strings do; one query in 128 gets a reply of over a megabyte, so watched:
// whole, cut short, or with a byte that is not UTF-8 near its end. Beside them, rounds of large
// replies go on all the while: several at once (--large, of --large-mib each: a few MiB, as the
// sanitizer's memory allows), each sent as fast as loopback allows (so its reader never has to
// wait and gives its worker back by turns) and watched the same way, every third one cancelled
// part way. Then name lookups hang on a name server of the program's own, more of them than
// their share of the blocking pool, while queries (handed over by pool jobs) and large replies
// run to their end; half the lookups are cancelled while held, and the server answers the rest.
//
// Checks: every query ended, with the outcome its scenario calls for, or Cancelled when (and
// only when) a cancellation was sent; every large reply gave its whole list, or ended cancelled
// when a cancellation was sent; a watched block's told pieces and the outcome's pieces make the
// whole list, and a watched block that failed after being told went to its watcher; a first
// line that never ends was cut off by the client while the server still sent it; lookups never
// held more threads than their share, a cancelled one ended while its lookup still hung, and an
// answered one failed with the resolver's text; the process has as many descriptors open as
// before the run. Exits 1 on the first broken check, or when queries are still running at the
// deadline.
//
//   stress_core [--queries N] [--in-flight N] [--workers N] [--callers N] [--seed N]
//               [--deadline SECONDS] [--large N] [--large-mib N]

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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "fault_scenarios.hpp"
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

// ---- The fixture server ----------------------------------------------------------------

using stress::reply_for;
using stress::Scenario;
using stress::scenario_index;
using stress::scenarios;

const Scenario& scenario_of(std::int64_t asn) { return scenarios()[scenario_index(asn)]; }

// The large replies' AS, far from those of the scenarios, and its reply: prefix i is that of
// the number i, written out once and sent in one write.
constexpr std::int64_t stream_asn = 2'000'000'000;

std::string stream_prefix(std::size_t i) {
    return std::format("{}.{}.{}.0/24", 1 + i / 65536 % 222, i / 256 % 256, i % 256);
}

struct StreamReply {
    std::string bytes;
    std::size_t block_size = 0;
    std::vector<std::string> prefixes;
};

// Made before the run, not on a server thread during it.
StreamReply make_stream_reply(std::size_t block_size) {
    StreamReply made;
    std::string block;
    block.reserve(block_size + 32);
    while (block.size() < block_size) {
        made.prefixes.push_back(stream_prefix(made.prefixes.size()));
        block += made.prefixes.back();
        block += ' ';
    }
    block.back() = '\n';
    made.block_size = block.size();
    made.bytes = std::format("A{}\n", block.size()) + block + "C\n";
    return made;
}

class FixtureServer {
public:
    FixtureServer(std::size_t threads, const StreamReply& stream) : stream_(stream) {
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
            asio::co_spawn(context_, session(std::move(socket), endless_, stream_), asio::detached);
        }
    }

    struct EndlessTally {
        std::atomic<std::size_t> cut_off{0};
        std::atomic<std::size_t> not_cut_off{0};
    };

    static asio::awaitable<void> session(asio::ip::tcp::socket socket, EndlessTally& endless,
                                         const StreamReply& stream) {
        std::string query;
        auto [read_error, n] =
            co_await asio::async_read_until(socket, asio::dynamic_buffer(query), '\n', use_tuple);
        if (read_error) co_return;
        std::int64_t asn = -1;
        std::from_chars(query.data() + 4, query.data() + n - 1, asn);  // after "!gAS"
        if (!query.starts_with("!gAS") || asn < 0)
            die("the fixture got a malformed query: " + query);

        if (asn == stream_asn) {
            // Straight from the reply made once, in one write: as fast as the client reads.
            co_await asio::async_write(socket, asio::buffer(stream.bytes), use_tuple);
            asio::error_code ignored;
            socket.close(ignored);
            co_return;
        }
        const Scenario& scenario = scenario_of(asn);
        if (scenario.hang) {
            // Until the client goes away.
            char sink[64];
            for (;;) {
                auto [error, got] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
                if (error) break;
            }
        } else if (scenario.endless) {
            ++(co_await send_endless_line(socket, scenario) ? endless.cut_off
                                                            : endless.not_cut_off);
        } else {
            co_await send_in_pieces(socket, reply_for(static_cast<std::int32_t>(asn))->bytes,
                                    scenario.pieces, scenario.pause);
        }
        asio::error_code ignored;
        socket.close(ignored);
    }

    // True when the client went away while the line was still being sent.
    static asio::awaitable<bool> send_endless_line(asio::ip::tcp::socket& socket,
                                                   const Scenario& scenario) {
        const auto until = std::chrono::steady_clock::now() + scenario.at_most_seconds;
        std::string chunk;
        while (chunk.size() + scenario.endless_unit.size() <= 16384) chunk += scenario.endless_unit;
        if (!co_await send(socket, scenario.endless_start)) co_return true;
        for (std::size_t sent = 0; sent < scenario.at_most_bytes; sent += chunk.size()) {
            if (std::chrono::steady_clock::now() > until) break;
            if (!co_await send(socket, chunk)) co_return true;
        }
        co_return false;
    }

    // In `pieces` sends, `pause` apart.
    static asio::awaitable<void> send_in_pieces(asio::ip::tcp::socket& socket,
                                                const std::string& reply, std::size_t pieces,
                                                std::chrono::milliseconds pause) {
        asio::steady_timer timer(socket.get_executor());
        const std::size_t piece = reply.size() / pieces + 1;
        for (std::size_t at = 0; at < reply.size(); at += piece) {
            if (at != 0) {
                timer.expires_after(pause);
                co_await timer.async_wait(use_tuple);
            }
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
    const StreamReply& stream_;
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
    bool kept_whole(std::size_t size) {
        std::lock_guard lock(mutex_);
        return kept_.data() == block_ && kept_.size() == size;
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
    std::size_t scenario;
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

bool has_prefixes(const Outcome& outcome, const std::vector<std::string>& prefixes) {
    if (!outcome || outcome->size() != prefixes.size()) return false;
    for (std::size_t i = 0; i < prefixes.size(); ++i)
        if ((*outcome)[i] != prefixes[i]) return false;
    return true;
}

// Whether the outcome is the one the scenario of `asn` calls for.
bool expected_outcome(std::int32_t asn, const Outcome& outcome) {
    const auto reply = reply_for(asn);
    switch (scenario_of(asn).ends) {
    case Scenario::Ends::prefixes:
        return has_prefixes(outcome, reply->prefixes);
    case Scenario::Ends::error:
        return has_error(outcome, reply->text);
    case Scenario::Ends::abort: {
        const auto* failure = outcome ? nullptr : std::get_if<UnexpectedFailure>(&outcome.error());
        return failure && failure->message == reply->text;
    }
    case Scenario::Ends::never:
        return false;  // only a cancellation ends it
    }
    return false;
}

struct Tally {
    std::mutex mutex;
    std::vector<std::size_t> finished = std::vector<std::size_t>(scenarios().size());
    std::vector<std::size_t> cancelled = std::vector<std::size_t>(scenarios().size());
    std::vector<std::size_t> started = std::vector<std::size_t>(scenarios().size());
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
    // Large replies in flight together, and their size: a few MiB each, as the sanitizer's
    // memory (several times the program's own) allows.
    std::size_t large = 4;
    std::size_t large_mib = 8;
};

// Scenarios whose block is watched (at least watched_from bytes) are rare, as such replies are
// in a registry: one query in `watched_share`. Blocks of many prefixes come from a few ASes,
// so that each is made once.
constexpr std::size_t watched_share = 128;
constexpr std::size_t many_prefixes = 1000;
constexpr std::size_t few_ases = 12;

struct Mix {
    std::vector<std::size_t> ordinary;
    std::vector<std::size_t> watched;
};

const Mix& mix() {
    static const Mix made = [] {
        Mix m;
        for (std::size_t i = 0; i < scenarios().size(); ++i)
            (reply_for(stress::asn_for(i, 0))->block_size >= watched_from ? m.watched : m.ordinary)
                .push_back(i);
        return m;
    }();
    return made;
}

// One caller: a thread with a loop of its own, standing in for an asyncio event loop.
class Caller {
public:
    // With `names`, one query in eight resolves a name on the blocking pool; without, none.
    Caller(Runtime& runtime, std::uint16_t port, Tally& tally, std::size_t queries,
           std::size_t in_flight, std::uint64_t seed, std::size_t first_id, bool names)
        : runtime_(runtime), port_(port), tally_(tally), queries_(queries), in_flight_(in_flight),
          names_(names), random_(seed), next_id_(first_id) {}

    void run() {
        if (queries_ == 0) return;
        asio::post(loop_, [this] {
            for (std::size_t i = 0; i < in_flight_ && started_ < queries_; ++i) start_one();
        });
        loop_.run();
    }

    // Once every query has ended: until no pool thread is inside a post to the loop any more,
    // after which the caller may go.
    void wait_for_hand_overs() const {
        while (handing_over_.load() != 0) std::this_thread::yield();
    }

private:
    void start_one() {
        const std::size_t id = next_id_++;
        ++started_;
        auto query = std::make_shared<Query>();
        const Mix& m = mix();
        const auto& choices =
            m.watched.empty() || pick(watched_share) != 0 ? m.ordinary : m.watched;
        query->scenario = choices[pick(choices.size())];
        const bool many = scenarios()[query->scenario].prefixes >= many_prefixes;
        query->asn = stress::asn_for(query->scenario, many ? id % few_ases : id);
        // One in eight resolves a name on the blocking pool; the rest connect to a literal.
        query->address =
            std::format("{}:{}", names_ && pick(8) == 0 ? "localhost" : "127.0.0.1", port_);
        query->worker = &runtime_.next_worker();
        query->watcher = std::make_shared<StressWatcher>(runtime_.blocking());
        {
            std::lock_guard lock(tally_.mutex);
            ++tally_.started[query->scenario];
        }

        asio::co_spawn(*query->worker, run_query(query), [](const std::exception_ptr& e) {
            if (e) die("a query task threw");
        });
        // A hanging server is left only by cancelling; a share of the rest is cancelled too, at
        // once (before the task has started, or while it connects), soon or late.
        if (scenarios()[query->scenario].hang || pick(4) == 0) {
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
                outcome = co_await client->route_prefixes(query->asn, cancel, query->watcher.get());
            } else if (std::holds_alternative<RegistryError>(client.error())) {
                outcome = std::unexpected(QueryFailure{
                    RegistryError{"connect: " + std::get<RegistryError>(client.error()).message}});
            } else {
                outcome = std::unexpected(client.error());
            }
        }  // the client, and its connection, end here
        tally_.running.fetch_sub(1);
        // The hand-over: a pool thread passes the outcome on to the caller's loop.
        handing_over_.fetch_add(1);
        auto handed =
            runtime_.blocking().spawn([this, query, outcome = std::move(outcome)]() mutable {
                asio::post(loop_, [this, query, outcome = std::move(outcome)]() mutable {
                    finish(*query, outcome);
                });
                // The loop may have run the outcome and ended already, but post was still
                // waking it until here.
                handing_over_.fetch_sub(1);
            });
        if (!handed) die("the blocking pool refused the hand-over: " + handed.error());
    }

    void finish(Query& query, const Outcome& outcome) {
        const std::size_t b = query.scenario;
        const std::string& name = scenarios()[b].name;
        const bool cancelled = !outcome && std::holds_alternative<Cancelled>(outcome.error());
        if (cancelled && !query.cancel_sent)
            die(std::format("asn {} ({}) ended cancelled, but no cancellation was sent", query.asn,
                            name));
        if (reply_for(query.asn)->block_size >= watched_from) {
            check_watched(query, outcome, cancelled);
        } else if (query.watcher->tells() != 0) {
            die(std::format("asn {}: a block under {} bytes was watched", query.asn, watched_from));
        } else if (!cancelled && !expected_outcome(query.asn, outcome)) {
            die(std::format("asn {} ({}, via {}) ended with {}", query.asn, name, query.address,
                            describe(outcome)));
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

    // A watched block: the watcher's strings, then the outcome's pieces, are the whole list; a
    // watched block that failed after the watcher was told of it went to the watcher, whole.
    void check_watched(Query& query, const Outcome& outcome, bool cancelled) {
        StressWatcher& watcher = *query.watcher;
        const auto reply = reply_for(query.asn);
        const Scenario& scenario = scenario_of(query.asn);
        const std::size_t tells = watcher.tells(), keeps = watcher.keeps();
        if (outcome) {
            if (keeps != 0) die(std::format("asn {}: a delivered block was kept", query.asn));
            if ((tells != 0) != (outcome->text.watched != 0))
                die(std::format("asn {}: told {} times, {} bytes watched", query.asn, tells,
                                outcome->text.watched));
            if (scenario.ends != Scenario::Ends::prefixes)
                die(std::format("asn {} ({}) gave a list", query.asn, scenario.name));
            std::vector<std::string> all = watcher.strings();
            for (std::size_t i = 0; i < outcome->size(); ++i) all.emplace_back((*outcome)[i]);
            if (all.size() != reply->prefixes.size())
                die(std::format("asn {}: {} prefixes of {}", query.asn, all.size(),
                                reply->prefixes.size()));
            for (std::size_t i = 0; i < all.size(); ++i)
                if (all[i] != reply->prefixes[i])
                    die(std::format("asn {}: prefix {} is {}", query.asn, i, all[i]));
            if (tells != 0) tally_.watched_lists.fetch_add(1);
            return;
        }
        if (!cancelled && !expected_outcome(query.asn, outcome))
            die(std::format("asn {} ({}) ended with {}", query.asn, scenario.name,
                            describe(outcome)));
        if (!cancelled && tells == 0)
            die(std::format("asn {} ({}): failed after most of the block, never told", query.asn,
                            scenario.name));
        if (keeps != (tells != 0 ? 1u : 0u) ||
            (keeps != 0 && !watcher.kept_whole(reply->block_size)))
            die(std::format("asn {}: ended after {} tells, {} blocks kept", query.asn, tells,
                            keeps));
        if (keeps != 0) tally_.kept_blocks.fetch_add(1);
        // What was told is still there to read.
        const std::vector<std::string> told = watcher.strings();
        for (std::size_t i = 0; i < told.size(); ++i)
            if (i >= reply->prefixes.size() || told[i] != reply->prefixes[i])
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
    const bool names_;
    std::mt19937_64 random_;
    std::size_t next_id_;
    std::size_t started_ = 0;
    std::size_t finished_ = 0;
    std::atomic<std::size_t> handing_over_{0};  // hand-overs still posting to the loop
    asio::io_context loop_{1};
    // Keeps the loop running while queries are out on the workers.
    asio::executor_work_guard<asio::io_context::executor_type> open_{loop_.get_executor()};
};

// The large replies: rounds of `at_once` streams in flight together, on the runtime's workers
// in turn, until told to stop. Each has a block watcher that reads what it is told on pool
// threads while the rest arrives, as the module's list maker does; every third is cancelled
// part way, at a random moment.
class Streamer {
public:
    Streamer(Runtime& runtime, std::uint16_t port, const StreamReply& reply, std::size_t at_once)
        : runtime_(runtime), address_(std::format("127.0.0.1:{}", port)), reply_(reply),
          at_once_(at_once), thread_([this] { run(); }) {}
    ~Streamer() { stop(); }

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::size_t whole() const { return whole_; }
    std::size_t cancelled() const { return cancelled_; }
    std::size_t kept() const { return kept_; }
    std::size_t tells() const { return tells_; }  // to the watchers of whole replies
    std::size_t rounds() const { return rounds_; }
    std::size_t most_at_once() const { return most_at_once_; }

private:
    struct Stream {
        explicit Stream(BlockingPool& pool) : watcher(std::make_shared<StressWatcher>(pool)) {}
        std::promise<void> ended;
        Outcome outcome = std::unexpected(QueryFailure{Cancelled{}});
        std::shared_ptr<StressWatcher> watcher;
        asio::io_context* worker = nullptr;  // where the task runs, and a request must too
        CancelState cancel;
        bool cancel_sent = false;
    };

    asio::awaitable<void> fetch(std::shared_ptr<Stream> stream) {
        const std::size_t running = running_.fetch_add(1) + 1;
        std::size_t most = most_at_once_.load();
        while (running > most && !most_at_once_.compare_exchange_weak(most, running)) {}
        {
            auto client =
                co_await RegistryClient::connect(address_, runtime_.blocking(), stream->cancel);
            if (client)
                stream->outcome = co_await client->route_prefixes(stream_asn, stream->cancel,
                                                                  stream->watcher.get());
            else
                stream->outcome = std::unexpected(client.error());
        }
        running_.fetch_sub(1);
        stream->ended.set_value();
    }

    void run() {
        std::mt19937_64 random(7);
        for (std::size_t n = 0; !stopping_;) {
            std::vector<std::shared_ptr<Stream>> streams;
            std::vector<std::future<void>> ended;
            for (std::size_t i = 0; i < at_once_; ++i) {
                // Shared with the task and a request posted to its worker, which may come late.
                auto stream = std::make_shared<Stream>(runtime_.blocking());
                ended.push_back(stream->ended.get_future());
                stream->worker = &runtime_.next_worker();
                asio::co_spawn(*stream->worker, fetch(stream), [](const std::exception_ptr& e) {
                    if (e) die("a stream task threw");
                });
                streams.push_back(std::move(stream));
            }
            for (std::size_t i = 0; i < streams.size(); ++i) {
                if (n++ % 3 != 2) continue;
                Stream& stream = *streams[i];
                // A third soon after the start (connecting, or the first bytes); the rest once
                // the watcher has been told of 1 to 32 stretches (of some 35), anywhere along it.
                const std::size_t tells = random() % 3 == 0 ? 0 : 1 + random() % 32;
                while (stream.watcher->tells() < tells &&
                       ended[i].wait_for(0s) != std::future_status::ready)
                    std::this_thread::sleep_for(100us);
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
                stream.cancel_sent = true;
                asio::post(*stream.worker, [stream = streams[i]] { stream->cancel.request(); });
            }
            for (std::size_t i = 0; i < streams.size(); ++i) {
                if (ended[i].wait_for(300s) != std::future_status::ready)
                    die("a large reply did not end");
                check(*streams[i]);
            }
            ++rounds_;
        }
    }

    // Told strings and the list make the whole reply; a cancelled one left its block, whole,
    // with the watcher when it had been told of it, and what was told is still there to read.
    void check(Stream& stream) {
        StressWatcher& watcher = *stream.watcher;
        const std::size_t tells = watcher.tells(), keeps = watcher.keeps();
        std::vector<std::string> all = watcher.strings();
        if (!stream.outcome) {
            if (!std::holds_alternative<Cancelled>(stream.outcome.error()) || !stream.cancel_sent)
                die("a large reply ended with " + quessel::describe(stream.outcome.error()));
            if (keeps != (tells != 0 ? 1u : 0u) ||
                (keeps != 0 && !watcher.kept_whole(reply_.block_size)))
                die(std::format("a cancelled large reply: {} tells, {} blocks kept", tells, keeps));
            if (all.size() > reply_.prefixes.size())
                die(std::format("a cancelled large reply told {} prefixes", all.size()));
            for (std::size_t i = 0; i < all.size(); ++i)
                if (all[i] != reply_.prefixes[i])
                    die(std::format("a cancelled large reply's told prefix {} is {}", i, all[i]));
            ++cancelled_;
            if (keeps != 0) ++kept_;
            return;
        }
        const RoutePrefixes& list = *stream.outcome;
        if (keeps != 0) die("a delivered large reply's block was kept");
        if ((tells != 0) != (list.text.watched != 0))
            die(std::format("a large reply told {} times, {} bytes watched", tells,
                            list.text.watched));
        tells_ += tells;
        for (std::size_t i = 0; i < list.size(); ++i) all.emplace_back(list[i]);
        if (all != reply_.prefixes)
            die(std::format("a large reply gave {} prefixes ({} told) of {}, or others", all.size(),
                            all.size() - list.size(), reply_.prefixes.size()));
        ++whole_;
    }

    Runtime& runtime_;
    const std::string address_;
    const StreamReply& reply_;
    const std::size_t at_once_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> whole_{0};
    std::atomic<std::size_t> cancelled_{0};
    std::atomic<std::size_t> kept_{0};
    std::atomic<std::size_t> tells_{0};
    std::atomic<std::size_t> rounds_{0};
    std::atomic<std::size_t> running_{0};
    std::atomic<std::size_t> most_at_once_{0};
    std::thread thread_;
};

// A name server of the stress's own on 127.0.0.1:53 (UDP), inside the namespace of
// tools/netns-run, which the resolver asks while it lives: the namespace's own nsswitch.conf and
// resolv.conf (bound over /etc) are rewritten in place, and the resolver rereads them when they
// change. It holds every question back until `release`, then answers each, and any later one
// at once, that the name does not exist.
class SlowNames {
public:
    SlowNames() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address))
            die(std::format("the name server cannot bind 127.0.0.1:53 (errno {})", errno));
        // Room for the questions of hundreds of lookups at once: a dropped question would leave
        // its lookup waiting for the resolver's timeout.
        const int buffer = 8 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        nsswitch_ = swap_file("/etc/nsswitch.conf", "hosts: dns\n");
        // The resolver's longest wait (glibc caps it at 30 s), one try: a lookup ends only when
        // the server answers it.
        resolv_ =
            swap_file("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
        thread_ = std::thread([this] { serve(); });
    }
    SlowNames(const SlowNames&) = delete;
    SlowNames& operator=(const SlowNames&) = delete;
    ~SlowNames() {
        stopping_ = true;
        thread_.join();
        ::close(fd_);
        swap_file("/etc/nsswitch.conf", nsswitch_);
        swap_file("/etc/resolv.conf", resolv_);
    }

    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        for (Question& question : held_) answer(question);
        held_.clear();
    }

private:
    struct Question {
        std::string datagram;
        sockaddr_in from{};
    };

    static std::string swap_file(const char* path, const std::string& text) {
        std::string old;
        {
            std::ifstream in(path);
            old.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::ofstream(path, std::ios::trunc) << text;
        return old;
    }

    void serve() {
        while (!stopping_) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 50) != 1) continue;
            Question question;
            std::array<char, 1500> datagram{};
            socklen_t length = sizeof question.from;
            const ssize_t n = ::recvfrom(fd_, datagram.data(), datagram.size(), 0,
                                         reinterpret_cast<sockaddr*>(&question.from), &length);
            if (n < 12) continue;  // no header: not a question
            question.datagram.assign(datagram.data(), static_cast<std::size_t>(n));
            std::lock_guard lock(mutex_);
            if (holding_)
                held_.push_back(std::move(question));
            else
                answer(question);
        }
    }

    // The question itself, made a response (recursion desired as asked, and available) that
    // says the name does not exist.
    void answer(Question& question) const {
        std::string& reply = question.datagram;
        reply[2] = static_cast<char>(0x80 | (reply[2] & 0x01));
        reply[3] = static_cast<char>(0x80 | 3);
        ::sendto(fd_, reply.data(), reply.size(), 0,
                 reinterpret_cast<const sockaddr*>(&question.from), sizeof question.from);
    }

    const int fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string nsswitch_, resolv_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    bool holding_ = true;
    std::vector<Question> held_;
    std::thread thread_;
};

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n - 1;  // the directory's own descriptor
}

// A number of /proc/self/status: "Threads:", "VmHWM:" (peak resident KiB).
std::size_t status_field(std::string_view name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(name)) return std::stoul(line.substr(name.size()));
    return 0;
}

// Runs `queries` queries from `callers` caller threads and waits for all of them.
void run_queries(Runtime& runtime, std::uint16_t port, Tally& tally, const Settings& s,
                 std::size_t queries, std::size_t first_id, bool names = true) {
    const auto deadline = std::chrono::steady_clock::now() + s.deadline;
    const std::size_t before = tally.done.load();
    std::vector<std::unique_ptr<Caller>> callers;
    for (std::size_t i = 0; i < s.callers; ++i) {
        const std::size_t share = queries / s.callers + (i < queries % s.callers ? 1 : 0);
        callers.push_back(std::make_unique<Caller>(
            runtime, port, tally, share, std::max<std::size_t>(1, s.in_flight / s.callers),
            s.seed * 1000 + i + first_id, first_id + i * queries, names));
    }
    std::vector<std::thread> threads;
    threads.reserve(callers.size());
    for (auto& c : callers) threads.emplace_back([&c] { c->run(); });
    while (tally.done.load() - before < queries) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::lock_guard lock(tally.mutex);
            std::string stuck;
            for (std::size_t b = 0; b < scenarios().size(); ++b) {
                const std::size_t open = tally.started[b] - tally.finished[b] - tally.cancelled[b];
                if (open) stuck += std::format(" {} {};", open, scenarios()[b].name);
            }
            die(std::format("{} queries still running at the deadline:{}",
                            queries - (tally.done.load() - before), stuck));
        }
        std::this_thread::sleep_for(20ms);
    }
    for (auto& t : threads) t.join();
    for (auto& c : callers) c->wait_for_hand_overs();
}

// A query that only resolves its name (which does not exist).
struct Lookup {
    std::promise<void> ended;
    std::optional<QueryFailure> failure;
    asio::io_context* worker = nullptr;
    CancelState cancel;
};

asio::awaitable<void> look_up(std::shared_ptr<Lookup> lookup, std::string address,
                              BlockingPool& pool) {
    {
        auto client = co_await RegistryClient::connect(address, pool, lookup->cancel);
        if (client) die("a name that does not exist was connected to");
        lookup->failure = std::move(client.error());
    }
    lookup->ended.set_value();
}

// Once the lookup has ended.
const QueryFailure& failure_of(const Lookup& lookup) {
    if (!lookup.failure) die("a lookup ended without its outcome");
    return *lookup.failure;
}

struct LookupPhase {
    bool ran = false;
    std::size_t lookups = 0;    // held by the name server, more than the pool's threads
    std::size_t cancelled = 0;  // while held
    std::size_t queries = 0;    // run to their end meanwhile
    std::size_t rounds = 0;     // of large replies, meanwhile
    double seconds = 0;
    std::string failure;  // of a lookup the server answered
};

// Lookups that hang on a slow name server, more than the whole pool could run, while
// queries (each handed over by a pool job) and rounds of large replies (whose watchers read on
// pool threads) run to their end: those must never wait for a lookup. Then half the lookups are
// cancelled while still held, which ends their queries at once, and the server answers the rest.
LookupPhase run_lookup_phase(Runtime& runtime, std::uint16_t port, const Settings& s,
                             const Streamer& streamer, std::size_t first_id) {
    LookupPhase phase;
    if (!std::getenv("QUESSEL_TEST_HOSTS")) return phase;  // no namespace of tools/netns-run
    phase.ran = true;
    BlockingPool& pool = runtime.blocking();
    const auto deadline = std::chrono::steady_clock::now() + s.deadline;
    auto wait_for = [&](const char* what, const auto& done) {
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) die(what);
            std::this_thread::sleep_for(10ms);
        }
    };
    SlowNames names;
    // More than the whole pool: were the share not kept, the lookups would take every thread.
    phase.lookups = pool.max_threads() + 32;
    std::vector<std::shared_ptr<Lookup>> lookups;
    std::vector<std::future<void>> ended;
    const std::string address = std::format("registry.stress.test:{}", port);
    for (std::size_t i = 0; i < phase.lookups; ++i) {
        auto lookup = std::make_shared<Lookup>();
        lookup->worker = &runtime.next_worker();
        ended.push_back(lookup->ended.get_future());
        asio::co_spawn(*lookup->worker, look_up(lookup, address, pool),
                       [](const std::exception_ptr& e) {
                           if (e) die("a lookup task threw");
                       });
        lookups.push_back(std::move(lookup));
    }
    wait_for("the lookups never filled their share",
             [&] { return pool.lookup_count() == pool.max_lookups(); });

    const auto start = std::chrono::steady_clock::now();
    const std::size_t rounds_before = streamer.rounds();
    Tally tally;
    phase.queries = std::max<std::size_t>(s.queries / 10, 100);
    run_queries(runtime, port, tally, s, phase.queries, first_id, false);
    wait_for("no large replies were made while lookups hung",
             [&] { return streamer.rounds() >= rounds_before + 2; });
    phase.rounds = streamer.rounds() - rounds_before;
    phase.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (pool.lookup_count() != pool.max_lookups())
        die(std::format("{} lookups running while the server held them all, of a share of {}",
                        pool.lookup_count(), pool.max_lookups()));

    for (std::size_t i = 1; i < lookups.size(); i += 2) {
        asio::post(*lookups[i]->worker, [lookup = lookups[i]] { lookup->cancel.request(); });
    }
    for (std::size_t i = 1; i < lookups.size(); i += 2) {
        wait_for("a cancelled lookup's query did not end while its lookup hung",
                 [&] { return ended[i].wait_for(0s) == std::future_status::ready; });
        if (!std::holds_alternative<Cancelled>(failure_of(*lookups[i])))
            die("a cancelled lookup ended with " + quessel::describe(failure_of(*lookups[i])));
        ++phase.cancelled;
    }
    names.release();
    for (std::size_t i = 0; i < lookups.size(); i += 2) {
        wait_for("a lookup did not end once answered",
                 [&] { return ended[i].wait_for(0s) == std::future_status::ready; });
        phase.failure = quessel::describe(failure_of(*lookups[i]));
        if (phase.failure.find("Name or service not known") == std::string::npos)
            die("a lookup of a name that does not exist ended with " + phase.failure);
    }
    wait_for("lookups still running after the server answered them all",
             [&] { return pool.lookup_count() == 0; });
    return phase;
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
        if (name == "--queries")
            s.queries = value;
        else if (name == "--in-flight")
            s.in_flight = value;
        else if (name == "--workers")
            s.workers = value;
        else if (name == "--callers")
            s.callers = value;
        else if (name == "--seed")
            s.seed = value;
        else if (name == "--deadline")
            s.deadline = std::chrono::seconds(value);
        else if (name == "--large")
            s.large = value;
        else if (name == "--large-mib")
            s.large_mib = value;
        else
            die(std::format("unknown option {}", name));
    }
    return s;
}

}  // namespace

// An exception that escapes ends the program with the runtime's report: a failed run, as it should.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
    const Settings settings = parse_settings(argc, argv);
    // Two descriptors a query in flight, client and server side, and one a hanging lookup.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < 2 * settings.in_flight + BlockingPool::default_max_lookups + 64)
        die(std::format("--in-flight {} needs more descriptors than the limit of {}",
                        settings.in_flight, files.rlim_cur));

    auto runtime = Runtime::start(settings.workers);
    if (!runtime) die(runtime.error());
    const StreamReply large = make_stream_reply(settings.large_mib << 20);
    FixtureServer server(2, large);

    // Warm-up: every worker makes its reactor (descriptors it keeps for good) before the count.
    Tally warm_up;
    run_queries(**runtime, server.port(), warm_up, settings, settings.workers * 8, 0);
    std::this_thread::sleep_for(200ms);
    const std::size_t descriptors_before = open_descriptors();

    Tally tally;
    const auto start = std::chrono::steady_clock::now();
    Streamer streamer(**runtime, server.port(), large, settings.large);
    run_queries(**runtime, server.port(), tally, settings, settings.queries, settings.workers * 8);
    const LookupPhase lookups =
        run_lookup_phase(**runtime, server.port(), settings, streamer,
                         settings.workers * 8 + (settings.callers + 1) * settings.queries);
    streamer.stop();
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);

    // The server side closes as it notices the clients go; give it a moment.
    std::size_t descriptors_after = open_descriptors();
    for (int i = 0; i < 500 && descriptors_after != descriptors_before; ++i) {
        std::this_thread::sleep_for(20ms);
        descriptors_after = open_descriptors();
    }
    const std::size_t threads = status_field("Threads:");

    std::size_t finished = 0, cancelled = 0;
    for (std::size_t b = 0; b < scenarios().size(); ++b) {
        std::printf("  %-20s %6zu ended with their outcome, %6zu cancelled\n",
                    scenarios()[b].name.c_str(), tally.finished[b], tally.cancelled[b]);
        finished += tally.finished[b];
        cancelled += tally.cancelled[b];
    }
    std::printf("  watched replies        %6zu delivered, %6zu failed and kept by the watcher\n",
                tally.watched_lists.load(), tally.kept_blocks.load());
    std::printf(
        "  large replies          %6zu whole, %6zu cancelled part way (%zu of them after being "
        "told, their block kept by the watcher): %zu rounds of %zu at once (%zu in flight at "
        "most), %zu prefixes in %.1f MiB each, their watchers told %.1f times each\n",
        streamer.whole(), streamer.cancelled(), streamer.kept(), streamer.rounds(), settings.large,
        streamer.most_at_once(), large.prefixes.size(),
        static_cast<double>(large.block_size) / (1 << 20),
        static_cast<double>(streamer.tells()) /
            static_cast<double>(std::max<std::size_t>(1, streamer.whole())));
    if (lookups.ran)
        std::printf(
            "  hanging lookups        %6zu held (a share of %zu threads), while %zu queries and "
            "%zu rounds of large replies ended in %.1f s; %zu cancelled while held, the rest "
            "answered: %s\n",
            lookups.lookups, (*runtime)->blocking().max_lookups(), lookups.queries, lookups.rounds,
            lookups.seconds, lookups.cancelled, lookups.failure.c_str());
    else
        std::printf("  hanging lookups        skipped: not in the namespace of tools/netns-run\n");
    std::printf(
        "  endless first lines    %6zu cut off by the client, %zu sent to the server's "
        "limit\n",
        server.endless_cut_off(), server.endless_not_cut_off());
    std::printf(
        "stress_core: %zu queries (%zu running at once at most, %zu workers) in %.1f s: "
        "%zu with their outcome, %zu cancelled; descriptors %zu before, %zu after; "
        "%zu threads (pool at most %zu); peak resident %zu MiB\n",
        finished + cancelled, tally.most_running.load(), settings.workers, took.count(), finished,
        cancelled, descriptors_before, descriptors_after, threads,
        (*runtime)->blocking().max_threads(), status_field("VmHWM:") >> 10);
    if (streamer.whole() == 0) die("no large reply was read whole");
    if (streamer.most_at_once() < std::min<std::size_t>(settings.large, 2))
        die(std::format("at most {} large replies were in flight at once",
                        streamer.most_at_once()));
    if (server.endless_not_cut_off() != 0)
        die(std::format("{} endless first lines were not cut off by the client",
                        server.endless_not_cut_off()));
    if (descriptors_after != descriptors_before)
        die(std::format("{} descriptors before the run, {} after", descriptors_before,
                        descriptors_after));
    // Runtime workers, the pool (which the lookups may have filled), the fixture's two threads,
    // this one, and the sanitizer's own background thread.
    const std::size_t thread_bound = settings.workers + (*runtime)->blocking().max_threads() + 4;
    if (threads > thread_bound)
        die(std::format("{} threads, more than the bound of {}", threads, thread_bound));
    return 0;
}

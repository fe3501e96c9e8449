// A fast IRRd-like whois fixture for the benchmarks: answers "!!", "!n...", "!s-lc", "!s...",
// "!gAS<n>" (either case) and "!q" from the synthetic data of prefix_data.hpp (and "!dump" for
// the profiler, with --reply-log).
//
// For the streaming scenario (g) of run.py: --sized-as ASN:MIB makes ASN answer a block of at
// least MIB MiB (prefixes of the whole /24 range, cycled), built once at start and written by a
// thread of its own on a blocking socket, as fast as the client reads (a registry's mirror
// next door), while the epoll threads serve the rest; --hang-as ASN
// makes ASN's query go unanswered until the client closes; --probe-as ASN logs ASN's queries,
// answered as usual; --event-log PATH appends, for those ASes only, "query ASN NS" when the query
// came, "sent ASN NS" when the whole reply was written and "closed ASN NS" when the connection
// closed (CLOCK_MONOTONIC, as Python's time.monotonic_ns), each line one write(2), so that a client
// can follow it while it runs.
//
// For the shapes of scenario (i): --shaped-as ASN:COUNT:BYTES:KIND makes ASN answer COUNT
// prefixes of BYTES bytes each, "a" repeated, the first byte of each replaced by "\xc3\xa9"
// ("é", so BYTES - 1 characters) when KIND is latin, ASCII throughout when it is ascii. The
// reply is generated as it is written, by a thread of its own like a sized one: a 1 GiB prefix
// costs the fixture a 256 KiB buffer, not a copy of the reply.
//
// Each thread owns a listening socket on the same port (SO_REUSEPORT, so the kernel spreads
// connections across threads) and an epoll set; a connection lives on one thread from accept
// to close, so nothing is shared and nothing is locked. The big AS's reply is built once and
// sent from shared memory.
#include "prefix_data.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <time.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Options {
    std::string address = "127.0.0.1";
    int port = 43;
    int threads = 0;
    bool verbose = false;
    std::string reply_log;  // where "!dump" writes the time of each data reply
    std::vector<std::pair<std::int64_t, std::uint64_t>> sized;  // ASN, MiB
    std::int64_t hang_as = -1;
    std::int64_t probe_as = -1;  // answered as usual, its queries logged
    struct Shape {
        std::int64_t asn;
        std::uint64_t count, bytes;
        bool latin;
    };
    std::vector<Shape> shaped;
    std::string event_log;

    bench::DataSet data;
};

// One piece of output: either owned text or a view of the shared big reply.
struct Segment {
    std::string owned;
    std::string_view view;
    std::size_t sent = 0;
    std::string_view text() const { return owned.empty() ? view : std::string_view(owned); }
};

struct Connection {
    int fd = -1;
    std::string in;
    std::deque<Segment> out;
    bool persistent = false;       // "!!" keeps the connection open for more commands
    bool closing = false;          // close once the output is sent
    bool want_write = false;       // output is waiting for room in the socket
    bool out_armed = false;        // EPOLLOUT is in the epoll set
    std::int64_t watched_as = -1;  // a sized or hanging AS asked for here: its events are logged
    std::string_view handed_off;   // a sized reply, for a thread of its own to write
    const Options::Shape* shape = nullptr;  // a shaped reply, for a thread of its own to make
    bool hanging = false;                   // never answered: open until the client closes
};

long long monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

class Server {
public:
    Server(const Options& opt) : opt_(opt) {
        const auto big = opt_.data.routes_of(static_cast<std::int64_t>(opt_.data.big_as));
        big_reply_ = data_reply(bench::block_of(big));
        for (const auto& [asn, mib] : opt_.sized) {
            std::string block;
            std::uint64_t count = 0;
            block.reserve(mib << 20 | 64);
            while (block.size() < (mib << 20)) {
                if (count) block.push_back(' ');
                bench::append_prefix(block, count % bench::max_slash24);
                ++count;
            }
            block.push_back('\n');
            sized_.push_back({asn, count, data_reply(block)});
        }
        if (!opt_.event_log.empty()) {
            events_ = open(opt_.event_log.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
            if (events_ < 0) die("open event log");
        }
    }

    // "sized ASN COUNT" for each sized AS, for the client that checks the replies.
    void describe_sized() const {
        for (const auto& s : sized_)
            std::printf("sized %lld %llu\n", static_cast<long long>(s.asn),
                        static_cast<unsigned long long>(s.count));
    }

    void run_thread(int listen_fd) {
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) die("epoll_create1");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;  // the listener
        if (epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev) < 0) die("epoll_ctl listener");
        std::vector<epoll_event> events(1024);
        std::vector<char> buf(1 << 16);
        for (;;) {
            const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                die("epoll_wait");
            }
            for (int i = 0; i < n; ++i) {
                auto* c = static_cast<Connection*>(events[i].data.ptr);
                if (!c) {
                    accept_all(ep, listen_fd);
                    continue;
                }
                const auto e = events[i].events;
                bool alive = true;
                if (e & (EPOLLIN | EPOLLHUP | EPOLLERR)) alive = on_readable(c, buf);
                if (!c->handed_off.empty() || c->shape) {
                    // Written by a thread of its own, as fast as the client reads, while this
                    // thread goes on serving the others.
                    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
                    if (c->shape)
                        std::thread(&Server::stream_shaped, this, c->fd, *c->shape).detach();
                    else
                        std::thread(&Server::stream, this, c->fd, c->handed_off, c->watched_as)
                            .detach();
                    delete c;
                    continue;
                }
                if (alive && (e & EPOLLOUT)) alive = flush(c);
                if (alive) alive = update_interest(ep, c);
                if (!alive) {
                    if (c->watched_as >= 0) event("closed", c->watched_as);
                    close(c->fd);
                    delete c;
                }
            }
        }
    }

private:
    static void die(const char* what) {
        std::fprintf(stderr, "fixture_server: %s: %s\n", what, std::strerror(errno));
        std::exit(1);
    }

    static std::string data_reply(const std::string& block) {
        std::string r = "A" + std::to_string(block.size()) + "\n";
        r += block;
        r += "C\n";
        return r;
    }

    static void accept_all(int ep, int listen_fd) {
        for (;;) {
            const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE) {
                    std::fprintf(stderr, "fixture_server: out of descriptors\n");
                    return;
                }
                die("accept4");
            }
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto* c = new Connection;
            c->fd = fd;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = c;
            if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) die("epoll_ctl add");
        }
    }

    // Returns false when the connection is to be closed now.
    bool on_readable(Connection* c, std::vector<char>& buf) {
        for (;;) {
            const ssize_t n = read(c->fd, buf.data(), buf.size());
            if (n > 0) {
                c->in.append(buf.data(), static_cast<std::size_t>(n));
                if (static_cast<std::size_t>(n) < buf.size()) break;
                continue;
            }
            if (n == 0) return false;  // the peer is gone; what it did not read is moot
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == EINTR) continue;
            return false;  // ECONNRESET: a client closing with our "C\n" unread
        }
        std::size_t pos = 0;
        while (!c->closing) {
            const auto lf = c->in.find('\n', pos);
            if (lf == std::string::npos) break;
            std::string_view line(c->in.data() + pos, lf - pos);
            pos = lf + 1;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.empty()) continue;
            command(c, line);
        }
        c->in.erase(0, pos);
        return flush(c);
    }

    static bool ieq(std::string_view a, std::string_view b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(),
                          [](char x, char y) { return (x | 0x20) == (y | 0x20); });
    }

    void command(Connection* c, std::string_view line) {
        if (opt_.verbose)
            std::fprintf(stderr, "fixture_server: %.*s\n", int(line.size()), line.data());
        if (line == "!!") {
            c->persistent = true;
            return;
        }
        if (line == "!dump" && !opt_.reply_log.empty()) {
            dump_stamps();
            push(c, "C\n");
            c->closing = true;
            return;
        }
        if (line.size() >= 2 && line[0] == '!' && (line[1] | 0x20) == 'q') {
            c->closing = true;
            return;
        }
        if (line.size() >= 4 && line[0] == '!' && (line[1] | 0x20) == 'g' &&
            ieq(line.substr(2, 2), "as")) {
            reply_routes(c, line.substr(4));
        } else if (ieq(line, "!s-lc")) {
            push(c, "A5\nRADB\nC\n");
        } else if (line.size() >= 2 && line[0] == '!' &&
                   ((line[1] | 0x20) == 'n' || (line[1] | 0x20) == 's')) {
            push(c, "C\n");  // taken, nothing to send
        } else {
            push(c, "F Unrecognized command\n");
        }
        if (!c->persistent && !c->hanging) c->closing = true;
    }

    void reply_routes(Connection* c, std::string_view number) {
        std::int64_t asn = -1;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), asn);
        if (ec != std::errc{} || end != number.data() + number.size()) asn = -1;
        if (!opt_.reply_log.empty()) stamp(asn);
        if (asn >= 0 && asn == opt_.hang_as) {
            c->watched_as = asn;
            event("query", asn);
            c->hanging = true;
            return;
        }
        for (const auto& s : sized_) {
            if (asn != s.asn) continue;
            c->watched_as = asn;
            event("query", asn);
            c->handed_off = s.reply;
            return;
        }
        for (const auto& s : opt_.shaped) {
            if (asn != s.asn) continue;
            c->watched_as = asn;
            event("query", asn);
            c->shape = &s;
            return;
        }
        if (asn >= 0 && asn == opt_.probe_as) event("query", asn);
        const auto r = opt_.data.routes_of(asn);
        if (r.count == 0) {
            push(c, "D\n");
            return;
        }
        if (r.first == bench::big_base) {
            Segment s;
            s.view = big_reply_;
            c->out.push_back(std::move(s));
            return;
        }
        // Small replies are formatted per query: cheap, and no table of every AS in memory.
        std::string block;
        block.reserve(r.count * 16 + 1);
        for (std::uint64_t j = 0; j < r.count; ++j) {
            if (j) block.push_back(' ');
            bench::append_prefix(block, r.first + j);
        }
        block.push_back('\n');
        std::string reply;
        reply.reserve(block.size() + 16);
        reply.push_back('A');
        reply += std::to_string(block.size());
        reply.push_back('\n');
        reply += block;
        reply += "C\n";
        push(c, std::move(reply));
    }

    static void push(Connection* c, std::string text) {
        // Pipelined small replies go into one segment, so one writev sends many of them.
        if (!c->out.empty() && !c->out.back().owned.empty() && c->out.back().owned.size() < 65536) {
            c->out.back().owned += text;
            return;
        }
        Segment s;
        s.owned = std::move(text);
        c->out.push_back(std::move(s));
    }

    // Returns false when the connection is to be closed now.
    static bool flush(Connection* c) {
        while (!c->out.empty()) {
            iovec iov[16];
            int n = 0;
            for (auto it = c->out.begin(); it != c->out.end() && n < 16; ++it, ++n) {
                const auto t = it->text();
                iov[n].iov_base = const_cast<char*>(t.data() + it->sent);
                iov[n].iov_len = t.size() - it->sent;
            }
            const ssize_t w = writev(c->fd, iov, n);
            if (w < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    c->want_write = true;
                    return true;
                }
                if (errno == EINTR) continue;
                return false;
            }
            auto left = static_cast<std::size_t>(w);
            while (left > 0) {
                auto& s = c->out.front();
                const auto rest = s.text().size() - s.sent;
                if (left >= rest) {
                    left -= rest;
                    c->out.pop_front();
                } else {
                    s.sent += left;
                    left = 0;
                }
            }
        }
        c->want_write = false;
        return !c->closing;
    }

    static bool update_interest(int ep, Connection* c) {
        if (c->want_write == c->out_armed) return true;
        epoll_event ev{};
        ev.events = EPOLLIN | (c->want_write ? EPOLLOUT : 0u);
        ev.data.ptr = c;
        if (epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev) < 0) return false;
        c->out_armed = c->want_write;
        return true;
    }

    // When each AS was answered (CLOCK_MONOTONIC, as Python's perf_counter), for profiling a
    // client under load; off unless --reply-log is given.
    void stamp(std::int64_t asn) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        std::lock_guard lock(stamps_lock_);
        stamps_.emplace_back(asn, ts.tv_sec * 1'000'000'000LL + ts.tv_nsec);
    }

    void dump_stamps() {
        std::lock_guard lock(stamps_lock_);
        if (FILE* f = std::fopen(opt_.reply_log.c_str(), "w")) {
            for (const auto& [asn, ns] : stamps_)
                std::fprintf(f, "%lld %lld\n", static_cast<long long>(asn), ns);
            std::fclose(f);
        }
        stamps_.clear();
    }

    // A sized reply on a blocking socket, then the wait for the client to close.
    void stream(int fd, std::string_view reply, std::int64_t asn) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // A deep send queue (past the system's cap where the namespace lets us, as root): the
        // client then finds bytes waiting whenever it reads, whatever this thread's wake-ups.
        const int deep = 64 << 20;
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &deep, sizeof deep) != 0)
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &deep, sizeof deep);
        // In sends of 256 KiB: a send holds the socket while it copies, and the client's
        // acknowledgements wait meanwhile, so long sends would let the client's queue run dry.
        // "going" is logged once 32 MiB are out: by then the windows have grown.
        constexpr std::size_t step = std::size_t{256} << 10, going = std::size_t{32} << 20;
        bool whole = true;
        std::size_t sent = 0;
        while (!reply.empty()) {
            const ssize_t w = send(fd, reply.data(), std::min(reply.size(), step), MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                whole = false;
                break;
            }
            if (sent < going && sent + static_cast<std::size_t>(w) >= going) event("going", asn);
            sent += static_cast<std::size_t>(w);
            reply.remove_prefix(static_cast<std::size_t>(w));
        }
        if (whole) {
            event("sent", asn);
            shutdown(fd, SHUT_WR);
            char sink[4096];
            while (read(fd, sink, sizeof sink) > 0) {}
        }
        event("closed", asn);
        close(fd);
    }

    // A shaped reply, made piece by piece into one buffer as it is written.
    void stream_shaped(int fd, Options::Shape shape) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        const int deep = 64 << 20;
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &deep, sizeof deep) != 0)
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &deep, sizeof deep);
        constexpr std::size_t step = std::size_t{256} << 10;  // as stream()'s sends
        std::string buf;
        buf.reserve(step + 64);
        bool whole = true;
        auto flush = [&]() {
            std::string_view out = buf;
            while (whole && !out.empty()) {
                const ssize_t w = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0)
                    whole = false;
                else
                    out.remove_prefix(static_cast<std::size_t>(w));
            }
            buf.clear();
        };
        const std::uint64_t block = shape.count * (shape.bytes + 1);  // each prefix, then ' ' or LF
        buf = "A" + std::to_string(block) + "\n";
        for (std::uint64_t j = 0; j < shape.count && whole; ++j) {
            std::uint64_t left = shape.bytes;
            if (shape.latin && left >= 2) {
                buf += "\xc3\xa9";
                left -= 2;
            }
            while (left > 0 && whole) {
                if (buf.size() >= step) flush();
                const auto n = std::min<std::uint64_t>(left, step - buf.size());
                buf.append(n, 'a');
                left -= n;
            }
            buf.push_back(j + 1 < shape.count ? ' ' : '\n');
            if (buf.size() >= step) flush();
        }
        buf += "C\n";
        flush();
        if (whole) {
            event("sent", shape.asn);
            shutdown(fd, SHUT_WR);
            char sink[4096];
            while (read(fd, sink, sizeof sink) > 0) {}
        }
        event("closed", shape.asn);
        close(fd);
    }

    void event(const char* what, std::int64_t asn) const {
        if (events_ < 0) return;
        char line[96];
        const int n = std::snprintf(line, sizeof line, "%s %lld %lld\n", what,
                                    static_cast<long long>(asn), monotonic_ns());
        if (write(events_, line, static_cast<std::size_t>(n)) < 0) die("write event log");
    }

    struct Sized {
        std::int64_t asn;
        std::uint64_t count;
        std::string reply;
    };

    const Options& opt_;
    std::string big_reply_;
    std::vector<Sized> sized_;
    int events_ = -1;
    std::mutex stamps_lock_;
    std::vector<std::pair<std::int64_t, long long>> stamps_;
};

int make_listener(const Options& opt) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(opt.port));
    if (inet_pton(AF_INET, opt.address.c_str(), &sa.sin_addr) != 1) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return -1;
    if (listen(fd, 65535) < 0) return -1;
    return fd;
}

void usage() {
    std::fprintf(stderr,
                 "usage: fixture_server [--address A] [--port P] [--threads N] [--per-as K]\n"
                 "                      [--max-as M] [--big-as ASN] [--big-count N] [--verbose]\n"
                 "                      [--reply-log PATH] [--sized-as ASN:MIB ...]\n"
                 "                      [--hang-as ASN] [--probe-as ASN] [--event-log PATH]\n"
                 "                      [--shaped-as ASN:COUNT:BYTES:ascii|latin ...]\n"
                 "ASes 1..M have K prefixes each, ASN has N; any other AS has none (\"D\").\n"
                 "With --reply-log, the command \"!dump\" writes \"asn ns\" for each data reply\n"
                 "so far (CLOCK_MONOTONIC) to PATH.\n"
                 "Prints \"ready\" on standard output once it listens.\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--address")
            opt.address = value();
        else if (a == "--port")
            opt.port = std::atoi(value());
        else if (a == "--threads")
            opt.threads = std::atoi(value());
        else if (a == "--per-as")
            opt.data.per_as = std::strtoull(value(), nullptr, 10);
        else if (a == "--max-as")
            opt.data.max_as = std::strtoull(value(), nullptr, 10);
        else if (a == "--big-as")
            opt.data.big_as = std::strtoull(value(), nullptr, 10);
        else if (a == "--big-count")
            opt.data.big_count = std::strtoull(value(), nullptr, 10);
        else if (a == "--verbose")
            opt.verbose = true;
        else if (a == "--reply-log")
            opt.reply_log = value();
        else if (a == "--sized-as") {
            const std::string_view v = value();
            const auto colon = v.find(':');
            if (colon == std::string_view::npos) usage();
            opt.sized.emplace_back(
                std::strtoll(std::string(v.substr(0, colon)).c_str(), nullptr, 10),
                std::strtoull(std::string(v.substr(colon + 1)).c_str(), nullptr, 10));
        } else if (a == "--shaped-as") {
            // ASN:COUNT:BYTES:KIND
            std::string v = value();
            std::vector<std::string> f;
            for (std::size_t at = 0;;) {
                const auto colon = v.find(':', at);
                f.push_back(v.substr(at, colon - at));
                if (colon == std::string::npos) break;
                at = colon + 1;
            }
            if (f.size() != 4 || (f[3] != "ascii" && f[3] != "latin")) usage();
            opt.shaped.push_back({std::strtoll(f[0].c_str(), nullptr, 10),
                                  std::strtoull(f[1].c_str(), nullptr, 10),
                                  std::strtoull(f[2].c_str(), nullptr, 10), f[3] == "latin"});
            if (opt.shaped.back().count == 0 || opt.shaped.back().bytes == 0) usage();
        } else if (a == "--hang-as")
            opt.hang_as = std::strtoll(value(), nullptr, 10);
        else if (a == "--probe-as")
            opt.probe_as = std::strtoll(value(), nullptr, 10);
        else if (a == "--event-log")
            opt.event_log = value();
        else
            usage();
    }
    if (!opt.data.fits()) {
        std::fprintf(stderr, "fixture_server: data set too large for distinct prefixes\n");
        return 2;
    }
    if (opt.threads <= 0)
        opt.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2));
    signal(SIGPIPE, SIG_IGN);

    // Grow the descriptor table to its full size while the process has one thread: grown later,
    // under a burst of accepts, every doubling stalls all threads for an RCU grace period.
    if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur > 3) {
        const rlim_t top = std::min<rlim_t>(lim.rlim_cur, rlim_t{1} << 17) - 1;
        const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int high = probe < 0 ? -1 : fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(top));
        if (high >= 0) close(high);
        if (probe >= 0) close(probe);
    }

    Server server(opt);
    std::vector<int> listeners;
    for (int i = 0; i < opt.threads; ++i) {
        const int fd = make_listener(opt);
        if (fd < 0) {
            std::fprintf(stderr, "fixture_server: listen on %s:%d: %s\n", opt.address.c_str(),
                         opt.port, std::strerror(errno));
            return 1;
        }
        listeners.push_back(fd);
    }
    std::vector<std::thread> threads;
    threads.reserve(listeners.size());
    for (int fd : listeners) threads.emplace_back([&server, fd] { server.run_thread(fd); });
    server.describe_sized();
    std::printf("ready\n");
    std::fflush(stdout);
    for (auto& t : threads) t.join();
}

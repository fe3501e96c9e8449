// The ceiling of one-connection-per-query on this machine: blocking sockets, one thread per
// core (or -t N), each thread connecting, sending "!gAS<n>\n", reading the count line and the
// block, splitting it and closing, as fast as it can. The host name is resolved once.
//
//   c_client [-h host] [-p port] [-t threads] [-n queries] [--first-as A] [--as-count M]
//            [--per-as K] [--verify] [--dump]
//
// Query i asks for AS first_as + i % as_count. Prints one JSON line: queries, errors, seconds.
// --verify compares every reply with the synthetic data (prefix_data.hpp); --dump prints
// each reply as "AS<n> prefix prefix ..." lines instead of the JSON.
#include "prefix_data.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Options {
    std::string host = "whois.radb.net";
    std::string port = "43";
    int threads = 0;
    long queries = 2000;
    long first_as = 1;
    long as_count = 1000;
    bench::DataSet data;
    bool verify = false;
    bool dump = false;
};

struct Totals {
    std::atomic<long> next{0};
    std::atomic<long> errors{0};
    std::atomic<long> mismatches{0};
    std::mutex dump_lock;
};

bool read_more(int fd, std::vector<char>& buf, std::size_t& have) {
    if (have == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = recv(fd, buf.data() + have, buf.size() - have, 0);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
    return true;
}

// One query on a new connection; the prefixes are views into buf.
bool query(const addrinfo* ai, long asn, std::vector<char>& buf,
           std::vector<std::string_view>& prefixes) {
    prefixes.clear();
    const int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    do {
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) break;
        char q[32];
        const int qn = std::snprintf(q, sizeof q, "!gAS%ld\n", asn);
        if (send(fd, q, static_cast<std::size_t>(qn), MSG_NOSIGNAL) != qn) break;
        std::size_t have = 0;
        const char* lf = nullptr;
        while (!lf) {
            if (!read_more(fd, buf, have)) break;
            lf = static_cast<const char*>(std::memchr(buf.data(), '\n', have));
        }
        if (!lf || buf[0] != 'A') break;
        const std::size_t head = static_cast<std::size_t>(lf - buf.data()) + 1;
        const std::size_t len = std::strtoull(buf.data() + 1, nullptr, 10);
        if (buf.size() < head + len) buf.resize(head + len);
        while (have < head + len)
            if (!read_more(fd, buf, have)) break;
        if (have < head + len) break;
        const char* p = buf.data() + head;
        const char* end = p + len;
        const auto separator = [](char ch) {
            return ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r';
        };
        while (p < end) {
            while (p < end && separator(*p)) ++p;
            const char* s = p;
            while (p < end && !separator(*p)) ++p;
            if (p > s) prefixes.emplace_back(s, static_cast<std::size_t>(p - s));
        }
        ok = true;
    } while (false);
    close(fd);
    return ok;
}

bool matches(const Options& opt, long asn, const std::vector<std::string_view>& prefixes) {
    const auto r = opt.data.routes_of(asn);
    if (prefixes.size() != r.count) return false;
    if (!opt.verify) return true;
    std::string want;
    for (std::uint64_t j = 0; j < r.count; ++j) {
        want.clear();
        bench::append_prefix(want, r.first + j);
        if (prefixes[j] != want) return false;
    }
    return true;
}

void worker(const Options& opt, const addrinfo* ai, Totals& t) {
    std::vector<char> buf(1 << 16);
    std::vector<std::string_view> prefixes;
    for (;;) {
        const long i = t.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= opt.queries) return;
        const long asn = opt.first_as + i % opt.as_count;
        if (!query(ai, asn, buf, prefixes)) {
            t.errors.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (!matches(opt, asn, prefixes)) t.mismatches.fetch_add(1, std::memory_order_relaxed);
        if (opt.dump) {
            std::lock_guard lock(t.dump_lock);
            std::printf("AS%ld", asn);
            for (auto p : prefixes) std::printf(" %.*s", int(p.size()), p.data());
            std::printf("\n");
        }
    }
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: c_client [-h host] [-p port] [-t threads] [-n queries] [--first-as A]\n"
                 "                [--as-count M] [--per-as K] [--verify] [--dump]\n");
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
        if (a == "-h")
            opt.host = value();
        else if (a == "-p")
            opt.port = value();
        else if (a == "-t")
            opt.threads = std::atoi(value());
        else if (a == "-n")
            opt.queries = std::atol(value());
        else if (a == "--first-as")
            opt.first_as = std::atol(value());
        else if (a == "--as-count")
            opt.as_count = std::atol(value());
        else if (a == "--per-as")
            opt.data.per_as = std::strtoull(value(), nullptr, 10);
        else if (a == "--verify")
            opt.verify = true;
        else if (a == "--dump")
            opt.dump = true;
        else
            usage();
    }
    if (opt.threads <= 0)
        opt.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (opt.as_count <= 0) usage();

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* ai = nullptr;
    if (const int rc = getaddrinfo(opt.host.c_str(), opt.port.c_str(), &hints, &ai); rc != 0) {
        std::fprintf(stderr, "c_client: %s: %s\n", opt.host.c_str(), gai_strerror(rc));
        return 1;
    }

    Totals totals;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(opt.threads));
    for (int i = 0; i < opt.threads; ++i)
        threads.emplace_back(worker, std::cref(opt), ai, std::ref(totals));
    for (auto& t : threads) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    freeaddrinfo(ai);

    if (!opt.dump)
        std::printf(
            "{\"queries\": %ld, \"errors\": %ld, \"mismatches\": %ld, \"threads\": %d, "
            "\"seconds\": %.6f}\n",
            opt.queries, totals.errors.load(), totals.mismatches.load(), opt.threads, seconds);
    return totals.errors.load() || totals.mismatches.load() ? 1 : 0;
}

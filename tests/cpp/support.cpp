#include "support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>

#include <format>
#include <mutex>
#include <thread>
#include <variant>

namespace quessel::test {

Runtime& runtime() {
    static Runtime* const instance = [] {
        auto started = Runtime::start(1);
        if (!started) {
            std::fprintf(stderr, "runtime: %s\n", started.error().c_str());
            std::abort();
        }
        // The io_context makes its reactor (and its descriptors) with the first socket: make it
        // now, so that descriptor counts compare like with like.
        asio::ip::tcp::socket warm_up((*started)->next_worker());
        return *started;
    }();
    return *instance;
}

asio::io_context& worker() { return runtime().next_worker(); }

void* keep_forever_untyped(void* object) {
    // Never destroyed either: a leak check runs after static destructors.
    static std::mutex mutex;
    static auto* const kept = new std::vector<void*>;
    std::lock_guard lock(mutex);
    kept->push_back(object);
    return object;
}

std::size_t open_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

void NoLeakTest::SetUp() {
    runtime();
    before_ = open_descriptors();
}

void NoLeakTest::TearDown() { EXPECT_EQ(open_descriptors(), before_) << "descriptors left open"; }

bool add_hosts_entries(const std::vector<std::pair<std::string, std::string>>& entries) {
    const char* path = std::getenv("QUESSEL_TEST_HOSTS");
    if (path == nullptr) return false;
    const int fd = ::open(path, O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    ::flock(fd, LOCK_EX);
    std::string content;
    char chunk[4096];
    ssize_t n;
    while ((n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(content.size()))) > 0)
        content.append(chunk, static_cast<std::size_t>(n));
    std::string added;
    for (const auto& [address, name] : entries) {
        const std::string line = std::format("{}\t{}\n", address, name);
        if (content.find(line) == std::string::npos) added += line;
    }
    const bool written = added.empty() || ::write(fd, added.data(), added.size()) ==
                                              static_cast<ssize_t>(added.size());
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return written;
}

std::vector<std::string> resolver_order(const std::string& name) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* entries = nullptr;
    std::vector<std::string> order;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &entries) != 0) return order;
    for (const addrinfo* e = entries; e != nullptr; e = e->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw =
            e->ai_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(e->ai_addr)->sin_addr)
                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(e->ai_addr)->sin6_addr);
        ::inet_ntop(e->ai_family, raw, text, sizeof text);
        order.emplace_back(text);
    }
    ::freeaddrinfo(entries);
    return order;
}

void wait_queued(int fd, std::size_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + hang_limit;
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, FIONREAD, &queued) == 0 && static_cast<std::size_t>(queued) >= bytes)
            return;
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "bytes did not arrive within the hang limit\n");
            std::_Exit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace quessel::test

namespace quessel::test {

asio::awaitable<Outcome> fetch(std::string address, std::int32_t asn, BlockingPool& pool,
                               CancelState& cancel) {
    auto client = co_await RegistryClient::connect(address, pool, cancel);
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto prefixes = co_await client->route_prefixes(asn, cancel);
    if (!prefixes) co_return std::unexpected(std::move(prefixes.error()));
    std::vector<std::string> copied;
    copied.reserve(prefixes->size());
    for (std::size_t i = 0; i < prefixes->size(); ++i) copied.emplace_back((*prefixes)[i]);
    co_return copied;
}

Outcome fetch_now(const std::string& address, std::int32_t asn) {
    CancelState cancel;
    return run(fetch(address, asn, runtime().blocking(), cancel));
}

std::string show(const Outcome& outcome) {
    if (!outcome) return describe(outcome.error());
    std::string text = "prefixes:";
    for (const auto& prefix : *outcome) text += " " + prefix;
    return text;
}

RefusingPort::RefusingPort(const std::string& address, std::uint16_t port) {
    sockaddr_storage storage{};
    socklen_t length;
    if (address.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    port_ =
        ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace quessel::test

// Linux: messages come from the C library, and the socket layer needs no start-up.
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <netdb.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <format>
#include <iterator>
#include <mutex>
#include <new>
#include <thread>

#include "quesselcore/platform.hpp"

namespace quessel::platform {

std::string os_error_message(int code) {
    // GNU strerror_r: returns either our buffer or a static string; never fails, and gives
    // "Unknown error N" for a code the library does not know. 256 bytes: the longest message of
    // its table is some 50.
    char buffer[256];
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return std::string(trim_message_end(text));
}

// A getaddrinfo failure reads like any other system error, "{message} (os error {code})":
// the message is gai_strerror's text and the code the EAI value itself (negative in glibc, so
// "Name or service not known (os error -2)"). EAI_SYSTEM means the real cause is in errno;
// then errno's message and code are used, as for any failed system call.
ResolverError resolver_error(int gai_code, int saved_errno) {
    if (gai_code == EAI_SYSTEM) return {saved_errno, os_error_message(saved_errno)};
    return {gai_code, std::string(trim_message_end(::gai_strerror(gai_code)))};
}

bool start_socket_layer() noexcept { return true; }

NewThreadsBlockSignals::NewThreadsBlockSignals() noexcept {
    sigset_t block;
    sigfillset(&block);
    // Faults must still reach the thread that causes them.
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
        sigdelset(&block, fault);
    pthread_sigmask(SIG_BLOCK, &block, &saved_);
}

NewThreadsBlockSignals::~NewThreadsBlockSignals() {
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

std::size_t page_size() noexcept {
    static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

void* map_pages(std::size_t size) noexcept {
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return data == MAP_FAILED ? nullptr : data;
}

void unmap_pages(void* data, std::size_t size) noexcept { ::munmap(data, size); }

char* release_pages(char* begin, const char* end) noexcept {
    const std::uintptr_t page = page_size();
    const auto address = reinterpret_cast<std::uintptr_t>(begin);
    const auto first = (address + page - 1) & ~(page - 1);
    const auto last = reinterpret_cast<std::uintptr_t>(end) & ~(page - 1);
    if (last <= first) return begin;
    // Pointers made from `begin` and offsets inside [begin, end], never from bare integers.
    char* const from = begin + (first - address);
    char* const to = begin + (last - address);
    // Private anonymous pages: MADV_DONTNEED frees them at once. Should it fail, the memory
    // simply stays until the mapping goes.
    ::madvise(from, static_cast<std::size_t>(to - from), MADV_DONTNEED);
    return to;
}

std::size_t release_granule() noexcept {
    static const std::size_t granule = [] {
        // Unadvised memory gets huge pages only in the "always" mode. The first file is one line
        // of some 25 bytes ("always [madvise] never"), the second one decimal number.
        char mode[128] = {};
        char size[32] = {};
        std::FILE* enabled = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "re");
        const bool read = enabled != nullptr && std::fgets(mode, sizeof mode, enabled) != nullptr;
        if (enabled != nullptr) std::fclose(enabled);
        if (!read || std::strstr(mode, "[always]") == nullptr) return page_size();
        std::FILE* pmd = std::fopen("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", "re");
        const bool sized = pmd != nullptr && std::fgets(size, sizeof size, pmd) != nullptr;
        if (pmd != nullptr) std::fclose(pmd);
        const std::size_t huge = sized ? std::strtoull(size, nullptr, 10) : 0;
        // A power of two, a whole number of pages; anything else is not believed.
        if (huge < page_size() || (huge & (huge - 1)) != 0) return page_size();
        return huge;
    }();
    return granule;
}

void reserve_descriptors(std::size_t count) noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < count) count = limit.rlim_cur;
    if (count < 2) return;
    const int probe = ::eventfd(0, EFD_CLOEXEC);
    if (probe < 0) return;
    // The lowest free descriptor at or above the last slot: nothing open is touched.
    const int high = ::fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
    if (high >= 0) ::close(high);
    ::close(probe);
}

std::size_t logical_processors() noexcept {
    // The mask may be larger than the default cpu_set_t on machines with many processors; kernels
    // support a few thousand at most, so a mask of 1 << 16 is a bound never reached.
    for (int size = CPU_SETSIZE; size <= (1 << 16); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        if (::sched_getaffinity(0, bytes, set) == 0) {
            const int count = CPU_COUNT_S(bytes, set);
            CPU_FREE(set);
            if (count > 0) return static_cast<std::size_t>(count);
            break;
        }
        CPU_FREE(set);
        if (errno != EINVAL) break;
    }
    return std::thread::hardware_concurrency();
}

static_assert(WakeWord::is_always_lock_free && sizeof(WakeWord) == sizeof(std::uint32_t),
              "the kernel waits on the word itself");

namespace {

long futex(WakeWord& word, int op, std::uint32_t value, const timespec* timeout) noexcept {
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, timeout,
                     nullptr, 0);
}

}  // namespace

bool wait_for_wake(WakeWord& word, std::chrono::milliseconds timeout) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::uint32_t set = 1;
        if (word.compare_exchange_strong(set, 0, std::memory_order_acquire)) return true;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec wait{
            static_cast<time_t>(seconds.count()),
            static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
        // Returns when woken, at once when the word is already set, on a signal or at the
        // timeout: the loop looks again in every case.
        futex(word, FUTEX_WAIT_PRIVATE, 0, &wait);
    }
}

void wake(WakeWord& word) noexcept {
    word.store(1, std::memory_order_release);
    futex(word, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

std::string thread_error_message(int code) {
    return std::format("{} (os error {})", os_error_message(code), code);
}

std::vector<int> open_descriptors() {
    std::vector<int> open;
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) return open;
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || number == own) continue;  // ".", ".."
        open.push_back(static_cast<int>(number));
    }
    ::closedir(listing);
    std::sort(open.begin(), open.end());
    return open;
}

namespace {

bool is_poller(int fd) {
    char path[64];
    char target[64] = {};
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(path, target, sizeof target - 1);
    return length > 0 &&
           std::string_view(target, static_cast<std::size_t>(length)) == "anon_inode:[eventpoll]";
}

bool points_into(std::uint64_t data, std::span<const MemoryRange> owners) {
    return std::any_of(owners.begin(), owners.end(), [data](const MemoryRange& owner) {
        const auto begin = reinterpret_cast<std::uintptr_t>(owner.begin);
        return data >= begin && data - begin < owner.size;
    });
}

// The descriptors that poller `fd` watches, when every one of them is registered with a
// pointer into `owners`; empty otherwise. Its fdinfo lists one "tfd: N events: E data: D"
// line per registration.
std::vector<int> watched_for(int fd, std::span<const MemoryRange> owners) {
    char path[64];  // "/proc/self/fdinfo/" and at most ten digits
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    std::FILE* info = std::fopen(path, "re");
    if (info == nullptr) return {};
    std::vector<int> watched;
    bool ours = true;
    char line[256];  // a registration's line takes under 100 bytes
    while (ours && std::fgets(line, sizeof line, info) != nullptr) {
        int target = -1;
        unsigned events = 0;
        unsigned long long data = 0;
        if (std::sscanf(line, "tfd: %d events: %x data: %llx", &target, &events, &data) != 3)
            continue;
        ours = points_into(data, owners);
        watched.push_back(target);
    }
    std::fclose(info);
    if (!ours) watched.clear();
    return watched;
}

}  // namespace

std::vector<int> pollers_owned_by(const std::vector<int>& before,
                                  std::span<const MemoryRange> owners) {
    const std::vector<int> now = open_descriptors();
    std::vector<int> appeared;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                        std::back_inserter(appeared));
    std::vector<int> found;
    for (const int fd : appeared) {
        if (!is_poller(fd)) continue;
        const std::vector<int> watched = watched_for(fd, owners);
        if (watched.empty()) continue;
        found.push_back(fd);
        found.insert(found.end(), watched.begin(), watched.end());
    }
    return found;
}

void close_descriptors(std::span<const int> descriptors) noexcept {
    for (const int fd : descriptors) ::close(fd);
}

bool run_in_forked_children(void (*handler)()) noexcept {
    return ::pthread_atfork(nullptr, nullptr, handler) == 0;
}

namespace {

// The lookups under way, and the forks waiting for them to end or not yet returned.
struct LookupFence {
    std::mutex mutex;
    std::condition_variable changed;
    int lookups = 0;
    int forks = 0;
};

LookupFence& lookup_fence() noexcept;

void fence_before_fork() {
    LookupFence& fence = lookup_fence();
    std::unique_lock lock(fence.mutex);
    ++fence.forks;
    fence.changed.wait(lock, [&fence] { return fence.lookups == 0; });
}

void fence_after_fork_in_parent() {
    LookupFence& fence = lookup_fence();
    {
        std::lock_guard lock(fence.mutex);
        --fence.forks;
    }
    fence.changed.notify_all();
}

// The child's one thread is the forking one; the lookups it waited for stayed in the parent.
// Made anew rather than unlocked: no lock is held here, and none may be taken.
void fence_after_fork_in_child() {
    LookupFence& fence = lookup_fence();
    new (&fence.mutex) std::mutex;
    new (&fence.changed) std::condition_variable;
    fence.lookups = 0;
    fence.forks = 0;
}

// Made with its fork handlers before the first lookup, and never destroyed: pool threads may
// still look names up while the process exits.
LookupFence& lookup_fence() noexcept {
    static LookupFence* const fence = [] {
        // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new)
        auto* made = new LookupFence;
        // Should registering fail (memory), lookups go unfenced, as they would without it.
        (void)::pthread_atfork(fence_before_fork, fence_after_fork_in_parent,
                               fence_after_fork_in_child);
        return made;
    }();
    return *fence;
}

}  // namespace

LookupUnderWay::LookupUnderWay() noexcept {
    LookupFence& fence = lookup_fence();
    std::unique_lock lock(fence.mutex);
    fence.changed.wait(lock, [&fence] { return fence.forks == 0; });
    ++fence.lookups;
}

LookupUnderWay::~LookupUnderWay() {
    LookupFence& fence = lookup_fence();
    bool last = false;
    {
        std::lock_guard lock(fence.mutex);
        last = --fence.lookups == 0 && fence.forks > 0;
    }
    if (last) fence.changed.notify_all();
}

}  // namespace quessel::platform

// Linux: messages come from the C library, and the socket layer needs no start-up.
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

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <format>
#include <thread>

#include "quesselcore/platform.hpp"

namespace quessel::platform {

std::string os_error_message(int code) {
    // GNU strerror_r: returns either our buffer or a static string; never fails, and gives
    // "Unknown error N" for a code the library does not know.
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

char* release_pages(char* begin, char* end) noexcept {
    const std::uintptr_t page = page_size();
    const auto first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
    const auto last = reinterpret_cast<std::uintptr_t>(end) & ~(page - 1);
    if (last <= first) return begin;
    // Private anonymous pages: MADV_DONTNEED frees them at once. Should it fail, the memory
    // simply stays until the mapping goes.
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    return reinterpret_cast<char*>(last);
}

std::size_t release_granule() noexcept {
    static const std::size_t granule = [] {
        // Unadvised memory gets huge pages only in the "always" mode.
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
    // The mask may be larger than the default cpu_set_t on machines with many processors.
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
        const timespec wait{static_cast<time_t>(seconds.count()),
                            static_cast<long>(
                                std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds)
                                    .count())};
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

}  // namespace quessel::platform

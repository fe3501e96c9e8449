// Operating-system specifics, kept here so that another platform is a new source file.
#pragma once

#include <signal.h>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quessel::platform {

// Drops the trailing tab, LF, FF, CR and space characters that system messages end with (not a
// vertical tab). Shared by every platform.
std::string_view trim_message_end(std::string_view message) noexcept;

// The system's message for an error code, trailing tab, LF, FF, CR and space removed.
std::string os_error_message(int code);

// Text of a getaddrinfo failure. On Linux: gai_strerror's text with the EAI code, or for
// EAI_SYSTEM the errno's message and code.
struct ResolverError {
    int code;
    std::string message;
};
ResolverError resolver_error(int gai_code, int saved_errno);

// Starts the socket layer once per process; false when it cannot start. Linux needs nothing,
// so it never fails there.
bool start_socket_layer() noexcept;

std::size_t page_size() noexcept;

// Memory straight from the kernel, in whole pages: zero-filled, and costing nothing until a page
// is written. Null when it cannot be had.
void* map_pages(std::size_t size) noexcept;
// Returns what map_pages gave, with the same size.
void unmap_pages(void* data, std::size_t size) noexcept;
// Gives back the whole pages inside [begin, end) of such memory: they stay mapped and read as
// zero again, but cost nothing until written. Returns where the pages given back end, or `begin`
// when no whole page fits.
char* release_pages(char* begin, const char* end) noexcept;
// The unit in which such memory is best given back: the huge page size where the system backs
// it with huge pages unasked (giving back part of one splits it, and its memory is freed only
// later), else the page size.
std::size_t release_granule() noexcept;

// While alive, threads started by the current thread begin with the process's asynchronous
// signals (SIGINT, SIGTERM, ...) blocked, so that those reach the application's own threads,
// which handle them, and never the runtime's. Faults stay deliverable.
class NewThreadsBlockSignals {
public:
    NewThreadsBlockSignals() noexcept;
    ~NewThreadsBlockSignals();
    NewThreadsBlockSignals(const NewThreadsBlockSignals&) = delete;
    NewThreadsBlockSignals& operator=(const NewThreadsBlockSignals&) = delete;

private:
    sigset_t saved_;  // the caller's own mask, put back on destruction
};

// Grows the process's descriptor table at once to hold at least `count` descriptors (fewer
// when the open-file limit is lower). The kernel grows the table of a process with several
// threads by doubling it, and every doubling waits for an RCU grace period (some 10 ms) while
// every thread that opens a descriptor stalls behind it; done once, up front, a burst of
// connections never pays for it. Opens nothing that stays open; quiet when it cannot.
void reserve_descriptors(std::size_t count) noexcept;

// The logical processors this process may run on (its CPU affinity, as taskset or a container
// sets it), else those the system has; 0 when neither is known.
std::size_t logical_processors() noexcept;

// A wake-up call for one parked thread: `wake` sets the word and wakes the thread waiting on it;
// `wait_for_wake` waits until the word is set, at most `timeout`, and resets it. True when
// woken, false on timeout. The word starts at 0.
using WakeWord = std::atomic<std::uint32_t>;
bool wait_for_wake(WakeWord& word, std::chrono::milliseconds timeout) noexcept;
void wake(WakeWord& word) noexcept;

// Text of a failure to start a thread.
std::string thread_error_message(int code);

// The descriptors open in this process now, by number; empty when that cannot be known.
std::vector<int> open_descriptors();

// A stretch of memory: an object that owns some of the process's pollers.
struct MemoryRange {
    const void* begin;
    std::size_t size;
};

// The pollers opened since `before` (a list from open_descriptors) whose every registration
// carries a pointer into one of `owners`, each followed by the descriptors it watches. Other
// threads may open pollers of their own meanwhile: those hold no pointer into our objects, so
// they are never taken for ours. Empty when the system does not show registrations.
std::vector<int> pollers_owned_by(const std::vector<int>& before,
                                  std::span<const MemoryRange> owners);

// Closes this process's copy of each descriptor in `descriptors`; quiet when one is not open.
// Safe in a forked child: it takes no lock and allocates nothing.
void close_descriptors(std::span<const int> descriptors) noexcept;

// Has `handler` run in the child of every later fork, inside fork() itself, before the child
// runs anything else. False when it cannot be registered.
bool run_in_forked_children(void (*handler)()) noexcept;

// Held by a thread for as long as it is inside the system's name resolver. A fork waits,
// inside fork(), until every lookup under way has ended, and a lookup that starts meanwhile
// waits until the fork has returned (why: docs/design.md, "What lives how long").
class LookupUnderWay {
public:
    LookupUnderWay() noexcept;
    ~LookupUnderWay();
    LookupUnderWay(const LookupUnderWay&) = delete;
    LookupUnderWay& operator=(const LookupUnderWay&) = delete;
};

}  // namespace quessel::platform

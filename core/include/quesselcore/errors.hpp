// Failure values of the registry client and its transport. Every expected failure, from the
// network, the reply or a block too large to obtain, is returned as one of these, never thrown.
// What can still throw is the standard library when memory runs out (std::bad_alloc from a
// string, a coroutine frame, Asio's own allocations): the client turns the one it meets while
// splitting a reply into an UnexpectedFailure (RegistryClient::route_prefixes); whoever spawns
// a query task catches what escapes it and ends that query as an unexpected failure.
// Runtime::start and BlockingPool::spawn catch the std::system_error of a thread that cannot
// start and return it as a value.
#pragma once

#include <string>
#include <variant>

namespace quessel {

// Error of a transport operation (connect, write all, the reader). `text` is the whole
// message a caller sees: no kind name, no cause chain.
struct IoError {
    enum class Kind {
        os,          // "{system message} (os error {code})"
        write_zero,  // a send accepted 0 bytes
        message,     // a fixed text of our own ("early eof", ...)
        cancelled,   // the task's cancellation signal ended a wait; never shown to anyone
    };
    Kind kind;
    std::string text;

    static IoError os(int code);
    // A resolver failure: the resolver's own text with its code, in the os-error form.
    static IoError resolver(int code, const std::string& system_message);
    static IoError write_zero() { return {Kind::write_zero, "write zero"}; }
    static IoError message(std::string text) { return {Kind::message, std::move(text)}; }
    static IoError cancelled() { return {Kind::cancelled, "cancelled"}; }
};

// An ordinary failure of the registry exchange; `message` is the failure's own text.
struct RegistryError {
    std::string message;
};

// A failure that is not an ordinary registry failure: the registry closed without replying,
// announced a block too large to hold, or no thread could be had for a name lookup.
// It ends the query without an ordinary outcome.
struct UnexpectedFailure {
    std::string message;
};

// The task's cancellation signal ended a wait: there is no outcome.
struct Cancelled {};

using QueryFailure = std::variant<RegistryError, UnexpectedFailure, Cancelled>;

// "RegistryError: ...", "UnexpectedFailure: ..." or "Cancelled": for logs and test messages.
std::string describe(const QueryFailure& failure);

// Maps a transport error to the failure the client reports.
inline QueryFailure to_failure(IoError error) {
    if (error.kind == IoError::Kind::cancelled) return Cancelled{};
    return RegistryError{std::move(error.text)};
}

}  // namespace quessel

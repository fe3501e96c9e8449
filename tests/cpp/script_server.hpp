// A registry stand-in for tests: a real loopback listener that plays a script (what to reply,
// in which pieces, with which pauses, when to close) and records what the client sent and
// whether it closed the connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quessel::test {

struct Step {
    enum class Kind {
        await_query,  // read until a LF has arrived
        send,         // one send() of `bytes`: one segment on loopback
        pause,        // sleep for `delay`
        await_go,     // wait for the test's next go()
        await_taken,  // wait until the client's end has taken in (acknowledged) every byte sent
        close,        // half-close (FIN), then keep recording until the client closes
        reset,        // abort the connection (RST)
        endless,      // `bytes` again and again until a send fails or `limit` bytes went out
        stream,       // the same, ending also at the test's next go()
    };
    Kind kind;
    std::string bytes;
    std::chrono::milliseconds delay{0};
    std::size_t limit = 0;
};

inline Step await_query() { return {Step::Kind::await_query, {}}; }
inline Step send(std::string bytes) { return {Step::Kind::send, std::move(bytes)}; }
inline Step pause(std::chrono::milliseconds delay) { return {Step::Kind::pause, {}, delay}; }
inline Step await_go() { return {Step::Kind::await_go, {}}; }
// What the script sent is in the client's socket, whatever the client does with it: the test
// learns when through wait_taken().
inline Step await_taken() { return {Step::Kind::await_taken, {}}; }
inline Step close_connection() { return {Step::Kind::close, {}}; }
inline Step reset_connection() { return {Step::Kind::reset, {}}; }
// A peer that never stops by itself, bounded only so that a client that never gives up cannot
// keep the test running: `limit` bytes at most, and the hang limit.
inline Step send_endlessly(std::string bytes, std::size_t limit) {
    return {Step::Kind::endless, std::move(bytes), {}, limit};
}

// A stream as fast as loopback allows that the test ends (its next go()) once it has seen what it
// waited for: a client cannot run it dry by reading fast, only by the test's word, a failed
// send (the client closed), `limit` bytes, or the hang limit.
inline Step stream_until_go(std::string bytes, std::size_t limit) {
    return {Step::Kind::stream, std::move(bytes), {}, limit};
}

// `bytes` sent in pieces of `piece` bytes, each a send() of its own.
std::vector<Step> send_in_pieces(const std::string& bytes, std::size_t piece,
                                 std::chrono::milliseconds between = std::chrono::milliseconds(0));

struct Record {
    bool accepted = false;
    std::string received;        // every byte the client sent
    bool client_closed = false;  // the client closed (or reset) its end
    std::size_t sent = 0;        // every byte the script sent
    std::size_t taken = 0;       // of those, what the client's end had taken in at an await_taken
    int send_error = 0;          // errno of a send that failed, 0 when none did
};

class ScriptServer {
public:
    // Listens on `bind_address` (an IPv4 or IPv6 literal) and an ephemeral port, serves one
    // connection with `script`, then records until the client closes.
    explicit ScriptServer(std::vector<Step> script, std::string bind_address = "127.0.0.1");
    ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    // The literal socket address: "127.0.0.1:P" or "[::1]:P".
    std::string address() const;

    // Lets the next await_go step go on, or ends the stream step under way: one step a call.
    void go();
    // Blocks until at least `bytes` bytes have been received.
    void wait_received(std::size_t bytes);
    // Blocks until the script has sent at least `bytes` bytes.
    void wait_sent(std::size_t bytes);
    // Blocks until an await_taken step has seen at least `bytes` bytes taken in by the client.
    void wait_taken(std::size_t bytes);
    // What the script has sent so far.
    std::size_t sent();
    // Waits for the session to end and returns what it recorded.
    Record finish();
    // Ends the session now (a client that never came, or never closes) and returns the record.
    Record stop();

private:
    void serve();
    bool play(int connection);
    // Under the mutex: true (once) for each go() not yet used by a step, and when stopping.
    bool take_go();
    // Waits until `fd` has `events` (POLLIN, POLLOUT); false when stopped or past the deadline.
    bool wait_for(int fd, short events);
    bool send_all(int fd, std::string_view bytes);
    bool receive_some(int fd);

    std::vector<Step> script_;
    std::string bind_address_;
    int listener_ = -1;
    int stop_ = -1;  // eventfd: ends every wait when the server is destroyed early
    std::uint16_t port_ = 0;
    std::chrono::steady_clock::time_point deadline_;

    std::mutex mutex_;
    std::condition_variable changed_;
    Record record_;
    std::size_t gos_ = 0;        // go() calls
    std::size_t gos_taken_ = 0;  // by the script's steps
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quessel::test

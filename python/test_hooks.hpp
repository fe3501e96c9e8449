// Faults that only a test build can be told to make (CMake option QUESSEL_TEST_HOOKS, on in the
// sanitizer and debug-interpreter builds of the test suite, never in a wheel or a user's build):
// paths that memory or thread exhaustion would take, which a test cannot otherwise reach; and
// pauses that hold a moment a few milliseconds long open until the test has acted in it. The
// module's attributes are the same either way; the faults and pauses are chosen by the
// environment variable QUESSEL_TEST_HOOKS, read once, which other builds never look at.
#pragma once

namespace quessel::py {

enum class TestFault {
    post,                 // "post": starting any query's task fails (memory, in asio::post)
    first_drainer_spawn,  // "first-drainer-spawn": the first hand-over thread cannot be started
    query,                // "query": no memory for a call's query object
    told_pieces,          // "told-pieces": no memory to keep the pieces told while a reply arrives
    list,                 // "list": no memory for a list at its final length
};

enum class TestPause {
    // "aside-move": before the first of several chunks of strings kept aside moves into its
    // list, the hand-over raises the audit event quessel.test.aside_move, then waits (detached,
    // at most 10 s) for an outcome to be queued. Once per process.
    aside_move,
};

#ifdef QUESSEL_TEST_HOOKS
// Any thread. Whether `fault` is to happen now (a fault made once says so one time only).
bool test_hook_fails(TestFault fault) noexcept;
// Any thread. Whether `pause` is to be made now (once per process). Called only from code that
// test builds alone compile, since a pause has a step of its own to make.
bool test_hook_pauses(TestPause pause) noexcept;
#else
constexpr bool test_hook_fails(TestFault) noexcept { return false; }
#endif

}  // namespace quessel::py

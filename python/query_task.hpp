// The query task: the background work that one call of fetch_routes starts on a worker.
#pragma once

#include <memory>

#include "process_state.hpp"
#include "query.hpp"

namespace quessel::py {

// Caller's thread, attached (it touches no Python object). Starts `query`'s task on one of the
// runtime's workers, detached: nothing waits for it. It connects, fetches, closes the
// connection, then hands its outcome (or, when cancelled, only the query's references) over.
// A C++ exception that escapes the task (memory) ends it as an unexpected failure. Throws
// std::bad_alloc when the task cannot be posted; the caller then releases the query.
void start_task(ProcessState& state, Runtime& runtime, std::shared_ptr<Query> query);

}  // namespace quessel::py

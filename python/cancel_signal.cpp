#include "cancel_signal.hpp"

#include <asio/post.hpp>

namespace quessel::py {

void send_cancel(std::shared_ptr<CancelSignal> signal, const Runtime* current) {
    asio::io_context* worker = signal->worker;
    if (worker == nullptr) return;  // the task never started: nothing to cancel
    // Started before a fork: its future stays pending in the child, where that worker's
    // thread does not exist and its queue may be locked for good.
    if (signal->runtime != current) return;
    asio::post(*worker, [signal = std::move(signal)] { signal->state.request(); });
}

}  // namespace quessel::py

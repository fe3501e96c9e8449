#include "cancel_signal.hpp"

#include <asio/post.hpp>

namespace quessel::py {

void send_cancel(std::shared_ptr<CancelSignal> signal) {
    asio::io_context* worker = signal->worker;
    if (worker == nullptr) return;  // the task never started: nothing to cancel
    asio::post(*worker, [signal = std::move(signal)] { signal->state.request(); });
}

}  // namespace quessel::py

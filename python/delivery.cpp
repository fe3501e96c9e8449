/*
 * Makes a delivery's early strings once, on first request, and at the hand-over lets go of its
 * Python references and discards those strings.
 */
#include "delivery.hpp"

#include "early_strings.hpp"

namespace quessel::py {

EarlyStrings* Delivery::start_early_strings(BlockingPool& pool, AttachGate& gate) noexcept {
    if (!early_strings_) {
        try {
            early_strings_ = std::make_shared<EarlyStrings>(pool, gate);
        } catch (...) {
            // A failed allocation leaves early_strings_ empty, so a later call tries again.
            return nullptr;  // memory
        }
    }
    return early_strings_.get();
}

void Delivery::release() noexcept {
    Py_CLEAR(future_);
    Py_CLEAR(loop_);
    Py_CLEAR(context_);
    if (early_strings_) {
        early_strings_->discard();
        early_strings_.reset();
    }
}

}  // namespace quessel::py

#include "shared/model/FrontProxyDialer.h"

#include "shared/model/ProxyProfileDTO.h"

namespace muvelo {

void FrontProxyDialer::Slot::install(DialOperation dial) {
    DialOperation previous;
    {
        std::lock_guard guard(lock_);
        if (dial_) previous = std::move(*dial_);
        dial_ = std::move(dial);
    }
    // The replaced operation is released outside the lock: its captures may do anything when they go.
}

std::optional<FrontProxyDialer::DialOperation> FrontProxyDialer::Slot::current() const {
    std::lock_guard guard(lock_);
    return dial_;
}

FrontProxyDialer::Slot& FrontProxyDialer::shared() {
    static Slot* const slot = new Slot;
    return *slot;
}

} // namespace muvelo

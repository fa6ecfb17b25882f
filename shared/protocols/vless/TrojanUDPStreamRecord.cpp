#include "shared/protocols/vless/TrojanUDPStreamRecord.h"

namespace muvelo {

void TrojanUDPStreamRecord::recordFailure(std::exception_ptr error) {
    {
        std::lock_guard guard(lock_);
        if (storedFailure_) return;
        storedFailure_ = error;
    }
    if (onFailure_) onFailure_(std::move(error));
}

std::exception_ptr TrojanUDPStreamRecord::storedFailure() const {
    std::lock_guard guard(lock_);
    return storedFailure_;
}

} // namespace muvelo

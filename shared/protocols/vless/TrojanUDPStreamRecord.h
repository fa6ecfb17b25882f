#pragma once

// The failure record of one Trojan UDP layer, shared by the layer and the UDP tunnel that made it.
// The Trojan UDP layer and its packet codec complete this module.

#include <exception>
#include <functional>
#include <mutex>

namespace muvelo {

class TrojanUDPStreamRecord {
public:
    using FailureHandler = std::function<void(std::exception_ptr)>;

    explicit TrojanUDPStreamRecord(FailureHandler onFailure = {}) : onFailure_(std::move(onFailure)) {}

    // Keeps the first failure; calls onFailure once, with it, outside the lock.
    void recordFailure(std::exception_ptr error);
    std::exception_ptr storedFailure() const;

private:
    mutable std::mutex lock_;
    std::exception_ptr storedFailure_;
    const FailureHandler onFailure_;
};

} // namespace muvelo

#include "shared/transport/ProxyLayerRecord.h"

namespace muvelo {

void ProxyLayerRecord::recordFailure(std::exception_ptr error) {
    {
        std::lock_guard guard(lock_);
        if (storedFailure_) return;
        storedFailure_ = error;
    }
    if (onFailure_) onFailure_(std::move(error));
}

std::exception_ptr ProxyLayerRecord::storedFailure() const {
    std::lock_guard guard(lock_);
    return storedFailure_;
}

bool ProxyLayerRecord::holdsOutput() const {
    std::lock_guard guard(lock_);
    return storedHoldsOutput_;
}

void ProxyLayerRecord::setHoldsOutput(bool holds) {
    std::lock_guard guard(lock_);
    storedHoldsOutput_ = holds;
}

bool ProxyLayerRecord::realityAuthenticated() const {
    std::lock_guard guard(lock_);
    return storedRealityAuthenticated_;
}

void ProxyLayerRecord::setRealityAuthenticated() {
    std::lock_guard guard(lock_);
    storedRealityAuthenticated_ = true;
}

std::optional<ShadowTLSHandshake> ProxyLayerRecord::shadowTLSHandshake() const {
    std::lock_guard guard(lock_);
    return storedShadowTLSHandshake_;
}

void ProxyLayerRecord::setShadowTLSHandshake(ShadowTLSHandshake handshake) {
    std::lock_guard guard(lock_);
    storedShadowTLSHandshake_ = handshake;
}

} // namespace muvelo

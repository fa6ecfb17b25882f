#include "shared/transport/ProxyLayerRecord.h"

namespace muvelo {

void ProxyLayerRecord::recordFailure(std::exception_ptr error) {
    if (error) {
        uint8_t expected = noFailure;
        if (!failureState_.compare_exchange_strong(expected, failureClaimed, std::memory_order_acq_rel)) return;
        storedFailure_ = error;
        failureState_.store(failureStored, std::memory_order_release);
    } else if (failureState_.load(std::memory_order_acquire) != noFailure) {
        return;
    }
    if (onFailure_ && *onFailure_) (*onFailure_)(std::move(error));
}

std::exception_ptr ProxyLayerRecord::storedFailure() const {
    // A failure being recorded this moment is not there yet, as with a read just before it.
    return failureState_.load(std::memory_order_acquire) == failureStored ? storedFailure_ : nullptr;
}

bool ProxyLayerRecord::holdsOutput() const { return storedHoldsOutput_.load(std::memory_order_acquire); }

void ProxyLayerRecord::setHoldsOutput(bool holds) { storedHoldsOutput_.store(holds, std::memory_order_release); }

bool ProxyLayerRecord::realityAuthenticated() const {
    return storedRealityAuthenticated_.load(std::memory_order_acquire);
}

void ProxyLayerRecord::setRealityAuthenticated() { storedRealityAuthenticated_.store(true, std::memory_order_release); }

std::optional<ShadowTLSHandshake> ProxyLayerRecord::shadowTLSHandshake() const {
    const uint8_t stored = storedShadowTLSHandshake_.load(std::memory_order_acquire);
    if (!stored) return std::nullopt;
    return ShadowTLSHandshake{static_cast<ShadowTLSVersion>((stored >> 1) & 0x3f), (stored & 0x80) != 0};
}

void ProxyLayerRecord::setShadowTLSHandshake(ShadowTLSHandshake handshake) {
    const auto version = static_cast<uint8_t>(static_cast<int>(handshake.version) & 0x3f);
    storedShadowTLSHandshake_.store(static_cast<uint8_t>(1 | version << 1 | (handshake.certificateCompressed ? 0x80 : 0)),
                                    std::memory_order_release);
}

} // namespace muvelo

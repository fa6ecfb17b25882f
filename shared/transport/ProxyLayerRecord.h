#pragma once

// The one object per layered connection through which its layers (and a loopback bridge) report back to
// the connection's owner: the first failure, whether output is still held, and handshake facts.

#include "shared/options/ShadowTLSOptions.h"

#include <exception>
#include <functional>
#include <mutex>
#include <optional>

namespace muvelo {

struct ShadowTLSHandshake {
    ShadowTLSVersion version = ShadowTLSVersion::v3;
    bool certificateCompressed = false;
    friend bool operator==(const ShadowTLSHandshake&, const ShadowTLSHandshake&) = default;
};

class ProxyLayerRecord {
public:
    using FailureHandler = std::function<void(std::exception_ptr)>;

    explicit ProxyLayerRecord(FailureHandler onFailure = {}) : onFailure_(std::move(onFailure)) {}

    // Keeps the first failure; calls onFailure once, with it, outside the lock.
    void recordFailure(std::exception_ptr error);

    std::exception_ptr storedFailure() const;
    bool holdsOutput() const;
    void setHoldsOutput(bool holds);
    bool realityAuthenticated() const;
    void setRealityAuthenticated();
    std::optional<ShadowTLSHandshake> shadowTLSHandshake() const;
    void setShadowTLSHandshake(ShadowTLSHandshake handshake);

private:
    mutable std::mutex lock_;
    std::exception_ptr storedFailure_;
    bool storedHoldsOutput_ = false;
    bool storedRealityAuthenticated_ = false;
    std::optional<ShadowTLSHandshake> storedShadowTLSHandshake_;
    const FailureHandler onFailure_;
};

} // namespace muvelo

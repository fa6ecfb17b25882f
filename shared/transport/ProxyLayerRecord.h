#pragma once

// The one object per layered connection through which its layers (and a loopback bridge) report back to
// the connection's owner: the first failure, whether output is still held, and handshake facts.

#include "shared/options/ShadowTLSOptions.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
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

    explicit ProxyLayerRecord(FailureHandler onFailure = {})
        : onFailure_(onFailure ? std::make_shared<const FailureHandler>(std::move(onFailure)) : nullptr) {}
    // A handler shared by the records of many connections (a proxy's): none of them keeps a copy.
    explicit ProxyLayerRecord(std::shared_ptr<const FailureHandler> onFailure) : onFailure_(std::move(onFailure)) {}

    // Keeps the first failure; calls onFailure once, with it.
    void recordFailure(std::exception_ptr error);

    std::exception_ptr storedFailure() const;
    bool holdsOutput() const;
    void setHoldsOutput(bool holds);
    bool realityAuthenticated() const;
    void setRealityAuthenticated();
    std::optional<ShadowTLSHandshake> shadowTLSHandshake() const;
    void setShadowTLSHandshake(ShadowTLSHandshake handshake);

private:
    enum : uint8_t { noFailure, failureClaimed, failureStored };

    // Atomics, not a lock: every held flow keeps one record, and each fact is set once or flips alone.
    std::atomic<uint8_t> failureState_{noFailure};
    std::atomic<bool> storedHoldsOutput_{false};
    std::atomic<bool> storedRealityAuthenticated_{false};
    // 0 while none; else 1 | the version's value << 1 | certificate compressed << 7.
    std::atomic<uint8_t> storedShadowTLSHandshake_{0};
    // Written once, by the call that claimed it, before failureStored is published.
    std::exception_ptr storedFailure_;
    const std::shared_ptr<const FailureHandler> onFailure_;
};

} // namespace muvelo

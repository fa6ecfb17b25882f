#pragma once

// Why a proxy's front-proxy chain could not be resolved, and the outcome type of a resolution.

#include "platform/foundation/UUID.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <variant>

namespace muvelo::ProxyChainResolution {

struct Failure {
    // A front identifier or a group member names nothing usable.
    struct Unknown {
        UUID _0;
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };
    // A proxy or group is met a second time on the chain.
    struct Cycle {
        UUID _0;
        friend bool operator==(const Cycle&, const Cycle&) = default;
    };
    struct Empty {
        UUID groupID;
        friend bool operator==(const Empty&, const Empty&) = default;
    };
    struct Rejected {
        UUID groupID;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    // A proxy that must go through a front proxy dials its own QUIC connection.
    struct CannotTakeFrontProxy {
        UUID proxyID;
        friend bool operator==(const CannotTakeFrontProxy&, const CannotTakeFrontProxy&) = default;
    };
    // More front proxies and groups than nestingLimit.
    struct TooDeep {
        friend bool operator==(const TooDeep&, const TooDeep&) = default;
    };

    static constexpr int nestingLimit = 8;

    std::variant<Unknown, Cycle, Empty, Rejected, CannotTakeFrontProxy, TooDeep> value = TooDeep{};

    static Failure unknown(UUID id);
    static Failure cycle(UUID id);
    static Failure empty(UUID groupID);
    static Failure rejected(UUID groupID);
    static Failure cannotTakeFrontProxy(UUID proxyID);
    static Failure tooDeep();

    // Completes a sentence about the proxy whose front failed: lower case first, no full stop, and no
    // identifier.
    std::string description() const;

    friend bool operator==(const Failure&, const Failure&) = default;
};

void to_json(nlohmann::json& json, const Failure& value);
void from_json(const nlohmann::json& json, Failure& value);

struct Resolved;

// What a chain resolution gives: the chain, or why there is none.
using Result = std::variant<Resolved, Failure>;

} // namespace muvelo::ProxyChainResolution

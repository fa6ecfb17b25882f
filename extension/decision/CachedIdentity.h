#pragma once

// One identity the pending-flow cache knows; the rule store re-decides each after a routing change.

#include "extension/identity/AppIdentity.h"

#include <optional>
#include <string>

namespace muvelo {

struct CachedIdentity {
    std::string effectiveIdentifier;  // the identity's label
    std::string executablePath;
    std::string scriptPath;
    std::optional<HostIdentity> host;
    friend bool operator==(const CachedIdentity&, const CachedIdentity&) = default;
};

} // namespace muvelo

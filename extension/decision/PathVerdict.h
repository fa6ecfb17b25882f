#pragma once

// What the rule snapshot tells about an app without waiting for the rule store: whether a path or
// identifier rule covers it, and what applies when none does.

#include "extension/decision/PrivateNetworkReach.h"
#include "shared/model/ProxyMode.h"

namespace muvelo {

enum class RuleCoverage { none, specific, directRule };

struct PathVerdict {
    RuleCoverage coverage = RuleCoverage::none;
    PrivateNetworkReach privateReach;
    bool spawnedProcessesInherit = false;
    bool hasFilter = false;
    bool isExactPath = false;
    bool killSwitch = false;
    friend bool operator==(const PathVerdict&, const PathVerdict&) = default;
};

// What applies to an app that no path or identifier rule covers.
struct SnapshotFallback {
    ProxyMode mode = ProxyMode::direct;
    PrivateNetworkReach privateReach;
    bool isPrefixRule = false;
    bool holdsKillSwitch = false;
    friend bool operator==(const SnapshotFallback&, const SnapshotFallback&) = default;
};

} // namespace muvelo

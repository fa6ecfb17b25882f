#pragma once

// The explanation of one logged connection: what decided its route, how it ended when not as routed,
// the process behind it, the direct entry it left by, its DNS facts and the proxies it went through.

#include "shared/model/ConnectionLogDTO.h"
#include "shared/model/MatchLevel.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace muvelo {

struct ConnectionDetails {
    using FailureReason = ConnectionLogDTO::FailureReason;

    struct Outcome {
        enum class Case { failed, directOnFailure };
        Case kind = Case::failed;
        std::optional<FailureReason> reason; // always set for directOnFailure
        friend bool operator==(const Outcome&, const Outcome&) = default;
    };
    struct Decider {
        enum class Case { rule, configurationDefault, discoveryFallback };
        Case kind = Case::rule;
        std::optional<UUID> ruleID;       // rule
        std::optional<MatchLevel> level;  // rule (maybe none), configurationDefault (always)
        friend bool operator==(const Decider&, const Decider&) = default;
    };
    struct Process {
        enum class Case { script, executable };
        Case kind = Case::executable;
        std::string path;
        friend bool operator==(const Process&, const Process&) = default;
    };
    struct DirectEntry {
        std::string name;
        std::optional<std::string> interfaceName;
        friend bool operator==(const DirectEntry&, const DirectEntry&) = default;
    };
    struct Route {
        std::string fronts;
        std::string proxy;
        std::string destination;
        friend bool operator==(const Route&, const Route&) = default;
    };

    std::optional<Outcome> outcome;
    std::optional<Decider> decider;
    std::optional<Process> process;
    std::optional<DirectEntry> directEntry;
    ConnectionLogDTO::ConnectionAction action = ConnectionLogDTO::ConnectionAction::proxy;
    std::optional<std::string> matchedVia;
    std::optional<DNSResolutionType> dnsResolution;
    std::optional<DNSLookupRecord> dnsLookup;
    std::int64_t mergedCount = 1;
    std::optional<Route> route;

    ConnectionDetails(const ConnectionLogDTO& log, std::int64_t mergedCount);

    // Nothing to explain: the row then offers no details.
    bool isEmpty() const;

    friend bool operator==(const ConnectionDetails&, const ConnectionDetails&) = default;
};

} // namespace muvelo

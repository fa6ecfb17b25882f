/*
 * Sorts the raw fields of a log entry into the optional parts of a details view: outcome, decider,
 * process, direct entry, DNS and route. The constructor fills what the log supports and leaves the
 * rest empty, and isEmpty then tells whether anything beyond the basics is left to show.
 */
#include "app/connections/ConnectionDetails.h"

#include "app/rules/SharedBinaryIdentifier.h"

namespace muvelo {

ConnectionDetails::ConnectionDetails(const ConnectionLogDTO& log, std::int64_t count) : action(log.action), mergedCount(count) {
    using Action = ConnectionLogDTO::ConnectionAction;
    // A direct connection without a fallback reason was no failure, so it gets no outcome.
    if (log.action == Action::direct && log.directFallbackReason) {
        outcome = Outcome{Outcome::Case::directOnFailure, log.directFallbackReason};
    } else if (log.action == Action::failed) {
        outcome = Outcome{Outcome::Case::failed, log.failureReason};
    }

    const std::optional<MatchLevel> level = log.matchLevel ? matchLevelFromRawValue(*log.matchLevel) : std::nullopt;
    // A matched rule takes precedence over the level, which is kept beside it.
    if (log.matchedRuleID) {
        decider = Decider{Decider::Case::rule, log.matchedRuleID, level};
    } else if (level == MatchLevel::defaultRule || level == MatchLevel::filterMissFallback) {
        decider = Decider{Decider::Case::configurationDefault, std::nullopt, level};
    } else if (level == MatchLevel::discoveryFallback) {
        decider = Decider{Decider::Case::discoveryFallback, std::nullopt, std::nullopt};
    }

    // For a script, the script's path is shown even when an executable path was logged.
    if (const auto script = SharedBinaryIdentifier::parse(log.bundleID)) {
        process = Process{Process::Case::script, script->scriptPath};
    } else if (log.appPath && !log.appPath->empty()) {
        process = Process{Process::Case::executable, *log.appPath};
    }
    if (log.directEntryName) directEntry = DirectEntry{*log.directEntryName, log.outboundInterfaceName};
    if (log.matchedVia && !log.matchedVia->empty()) matchedVia = log.matchedVia;
    dnsResolution = log.dnsResolution;
    dnsLookup = log.dnsLookup;
    // A route needs both the front proxies and the proxy's name.
    if (log.frontProxies && log.proxyName) route = Route{*log.frontProxies, *log.proxyName, log.destination};
}

// Process and matchedVia don't count, so a log with just those is still empty. A merged count of 1
// adds nothing; 2 does.
bool ConnectionDetails::isEmpty() const {
    return !outcome && !decider && !directEntry && !dnsResolution && !dnsLookup && mergedCount <= 1 && !route;
}

} // namespace muvelo

/*
 * Carries a rule between its stored form and the editor. from() copies a stored rule into a draft,
 * normalized() returns a cleaned copy in which fields that exclude each other are settled, and
 * validationProblem() judges such a copy and names the first problem found. Neither of the latter
 * two changes the draft itself, so what the user typed stays as it was.
 */
#include "app/rules/RuleDraft.h"

#include "shared/filters/StoredRuleFilterValidation.h"

namespace muvelo {

namespace {

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }
// Used for the filters, which may span lines; identifiers and names go through isBlankOrTab and
// keep any line break.
bool isBlankTabOrBreak(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

template <class Predicate>
std::string trimmedBy(const std::string& text, Predicate trimmed) {
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end && trimmed(text[start])) ++start;
    while (end > start && trimmed(text[end - 1])) --end;
    return text.substr(start, end - start);
}

// A filter of blanks and line breaks alone becomes absent, which means no filter rather than a
// malformed one.
std::optional<std::string> trimmedOrAbsent(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string trimmed = trimmedBy(*text, isBlankTabOrBreak);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Call it only for an outcome that is not valid, since the failure is read without a check.
// Without a parser error it falls back to the message for an empty host token.
std::string filterMessage(const StoredRuleFilterValidation::Outcome& outcome) {
    const auto& failure = *outcome.invalid;
    if (failure.parserError) return HostPortMatcherError::describe(failure.parserError->value());
    return HostPortMatcherError::describe(HostPortMatcherError::invalidHostToken("").value());
}

} // namespace

const RuleDraft& RuleDraft::standard() {
    static const RuleDraft draft;
    return draft;
}

RuleDraft RuleDraft::from(const AppRule& rule) {
    RuleDraft draft;
    draft.bundleID = rule.bundleID();
    draft.appName = rule.appName();
    draft.customName = rule.customName();
    draft.appPath = rule.appPath();
    draft.appType = rule.appType();
    draft.isEnabled = rule.isEnabled();
    const OutboundReference outbound = rule.outboundReference();
    if (auto id = outbound.entryID()) {
        draft.proxyMode = ProxyMode::proxy;
        draft.targetProxyID = id;
    } else {
        // What is neither an entry nor direct becomes block, so an outbound that fits no other
        // case does not let traffic through in the draft.
        draft.proxyMode = outbound.isDirect() ? ProxyMode::direct : ProxyMode::block;
        draft.targetProxyID.reset();
    }
    draft.spawnedProcessesInherit = rule.spawnedProcessesInherit();
    draft.killSwitch = rule.killSwitch();
    draft.targetHosts = rule.targetHosts();
    draft.targetPorts = rule.targetPorts();
    return draft;
}

// The order counts: the identifier is trimmed before it is parsed, and a prefix sets the type
// before the type decides on spawned processes and the identifier stands in for a missing name.
RuleDraft RuleDraft::normalized() const {
    RuleDraft draft = *this;
    draft.bundleID = trimmedBy(draft.bundleID, isBlankOrTab);
    // A parse error here only means that the identifier is no prefix, and it is kept as typed;
    // validationProblem() parses again to report a misplaced star.
    try {
        const BundleIDPrefix prefix = BundleIDPrefix::parse(draft.bundleID);
        draft.bundleID = prefix.prefix + "*";
        draft.appType = AppType::bundlePrefix;
        // A prefix can match many apps, so it keeps no path to a single one.
        draft.appPath.reset();
    } catch (const BundleIDPrefix::ParseError&) {
    }
    if (draft.appName.empty()) draft.appName = draft.bundleID;
    if (draft.customName) {
        std::string trimmed = trimmedBy(*draft.customName, isBlankOrTab);
        draft.customName = trimmed.empty() ? std::nullopt : std::optional<std::string>(std::move(trimmed));
    }
    if (draft.appPath && draft.appPath->empty()) draft.appPath.reset();
    // Dropped in the copy only: the draft keeps the chosen proxy, so switching the mode back finds
    // it again.
    if (draft.proxyMode != ProxyMode::proxy) draft.targetProxyID.reset();
    // This also covers a prefix, whose type was changed above.
    if (draft.appType != AppType::app) draft.spawnedProcessesInherit = false;
    // Block mode keeps the switch as set; only direct turns it off.
    if (draft.proxyMode == ProxyMode::direct) draft.killSwitch = false;
    draft.targetHosts = trimmedOrAbsent(draft.targetHosts);
    draft.targetPorts = trimmedOrAbsent(draft.targetPorts);
    return draft;
}

std::optional<RuleDraft::Problem> RuleDraft::validationProblem() const {
    const RuleDraft draft = normalized();
    if (draft.bundleID.empty()) return Problem::emptyIdentifier();
    // normalized() swallowed the parse error, so any identifier with a star is parsed once more to
    // get at it. Past this point the prefix is well formed and must come without filters; with
    // both set, the hosts are reported.
    if (draft.bundleID.find('*') != std::string::npos) {
        try {
            (void)BundleIDPrefix::parse(draft.bundleID);
        } catch (const BundleIDPrefix::ParseError& error) {
            return Problem::invalidIdentifier(error.value());
        }
        static const std::string prefixMessage = "A prefix rule takes no Target Hosts or Target Ports";
        if (draft.targetHosts) return Problem::invalidHosts(prefixMessage);
        if (draft.targetPorts) return Problem::invalidPorts(prefixMessage);
    }
    // Reads the draft's own fields; normalized() leaves these two alone in proxy mode, so the
    // answer is the same.
    if (proxyMode == ProxyMode::proxy && !targetProxyID) return Problem::proxyModeWithoutProxy();
    // Each filter is validated with the other absent, so a failure can be put down to the right
    // field.
    const auto hosts = StoredRuleFilterValidation::validate(draft.targetHosts, std::nullopt);
    if (!hosts.isValid()) return Problem::invalidHosts(filterMessage(hosts));
    const auto ports = StoredRuleFilterValidation::validate(std::nullopt, draft.targetPorts);
    if (!ports.isValid()) return Problem::invalidPorts(filterMessage(ports));
    return std::nullopt;
}

} // namespace muvelo

#pragma once

// A policy group while it is edited: its name and settings, tidied as they are saved, and checked as a
// whole against what the store holds. The checks run in one fixed order and report the first problem;
// two of them keep a group from routing back into itself, through nested groups or through a proxy
// whose front proxy is the group.

#include "app/entities/ProxyGroupSettings.h"
#include "app/shell/AppLanguage.h"
#include "app/window/OutboundSections.h"
#include "platform/foundation/UUID.h"
#include "shared/model/ProxyGroupDTO.h"

#include <QString>

#include <map>
#include <optional>
#include <string>

namespace muvelo {

// What the checks need to know of the rest of the store.
struct ProxyGroupValidationContext {
    std::map<UUID, ProxyEntryKind> kinds;        // every proxy, direct entry, group and subscription
    std::map<UUID, ProxyGroupDTO> groups;        // stored groups with readable settings, stored members only
    SubscriptionPools pools;                     // by subscription
    std::map<UUID, UUID> frontProxies;           // proxy to its front proxy (a proxy or a group)

    // Against it every entry member and every subscription source is missing.
    static ProxyGroupValidationContext empty() { return {}; }
};

struct ProxyGroupDraft {
    std::string name;
    ProxyGroupSettings settings;

    struct Problem {
        enum class Case {
            emptyName,
            noMembers,
            sourceMissing,
            invalidNodeFilter,
            duplicateMember,
            cycle,
            memberMissing,
            subscriptionMember,
            frontProxyCycle,
            balanceTakesProxiesOnly,
            selectionNotMember,
            invalidTestURL,
            intervalOutOfRange,
            toleranceOutOfRange,
            timeoutOutOfRange,
        };
        Case kind = Case::emptyName;
        std::string pattern{}; // invalidNodeFilter: the pattern as normalized

        static Problem invalidNodeFilter(std::string pattern) { return {Case::invalidNodeFilter, std::move(pattern)}; }

        QString message(AppLanguage::Case language) const;
        friend bool operator==(const Problem&, const Problem&) = default;
    };

    // Bounds of the timing fields, both ends accepted.
    static constexpr std::int64_t minimumIntervalSeconds = 10;
    static constexpr std::int64_t maximumIntervalSeconds = 86400;
    static constexpr std::int64_t maximumToleranceMilliseconds = 10000;
    static constexpr std::int64_t minimumTimeoutMilliseconds = 500;
    static constexpr std::int64_t maximumTimeoutMilliseconds = 60000;

    // The four kinds explained, one line each, in the form's language.
    static QString kindHelp(AppLanguage::Case language);
    // The English key of the kind's display name ("Select", "Fastest", "Fallback", "Load Balance").
    static const char* kindTitle(ProxyGroupKind kind);

    // The name trimmed of blanks and line breaks; the test URL too (empty becomes absent); the two
    // patterns trimmed of blanks only (empty becomes absent); each source once. Members stay as they are.
    ProxyGroupDraft normalized() const;
    // Without a selection that names nothing the context knows and no effective member either (a
    // subscription node that is gone).
    ProxyGroupDraft clearingStaleSelection(const ProxyGroupValidationContext& context) const;
    // The first problem of the normalized draft, or none. `groupID`: the stored group being edited;
    // the loop checks run only with one.
    std::optional<Problem> firstProblem(const std::optional<UUID>& groupID, const ProxyGroupValidationContext& context) const;

    friend bool operator==(const ProxyGroupDraft&, const ProxyGroupDraft&) = default;
};

} // namespace muvelo

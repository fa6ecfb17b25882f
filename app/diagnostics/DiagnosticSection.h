#pragma once

// The configuration snapshot read from the store: every outbound as a snapshot record, the active
// configuration and its rules, rendered as the report's snapshot section.

#include "app/diagnostics/SnapshotSection.h"
#include "app/entities/AppRule.h"
#include "app/entities/OutboundDirectory.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SubscriptionProfile.h"
#include "platform/store/ModelContext.h"

#include <optional>
#include <string>
#include <vector>

namespace muvelo {

inline constexpr const char* configurationSnapshotUnavailable = "Configuration snapshot unavailable.\n";

SnapshotProxy makeSnapshotProxy(const ProxyServerProfile& profile, const OutboundDirectory& directory);
SnapshotProxy makeSnapshotProxy(const SubscriptionProfile& subscription);
// The shown name of the first rule with this identifier.
std::optional<std::string> ruleDisplayName(const UUID& id, const std::vector<AppRule>& rules);

// The section text, or the unavailable line without a context or when a fetch fails. `settings` are
// the extension-wide settings as the user defaults keep them.
std::string configurationSnapshotText(platform::store::ModelContext* context, const ProxySettings& settings);

} // namespace muvelo

#include "app/activity/ActivityLogExport.h"

namespace muvelo {

// The look-back's window before the capture start, and the most entries it shows (the newest).
inline constexpr double activityLookBackSpan = 1800;
inline constexpr std::int64_t activityLookBackLimit = 500;

// The export of the fetched entries (newest first), with a first line naming the older rows left out
// when `leftOut` is at least 1.
std::string renderActivityLookBack(const std::vector<ActivityLogExportEntry>& entries, std::int64_t leftOut,
                                   const std::string& appVersion, Date now);

} // namespace muvelo

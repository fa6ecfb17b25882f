#pragma once

// What the system records about the extension, version labels and their order, and how the records
// map onto the published state.

#include "app/extension/ExtensionState.h"
#include "platform/provider/SystemHostUnit.h"

#include <optional>
#include <string>
#include <vector>

namespace muvelo {

inline constexpr const char* extensionBundleIdentifier = "com.ravik.Muvelo.MuveloCore";

// The text that names one build: the short version when the build is absent or equal to it, the build
// when the short version is absent, else short version + " (" + build + ")".
std::optional<std::string> versionLabel(const std::optional<std::string>& shortVersion,
                                        const std::optional<std::string>& build);

enum class VersionOrder { same, older, newer, unknown };

// `tested` (the installed extension, the app on disk) against `reference` (this copy's extension, the
// running app): builds first, then short versions, each by numeric text order.
VersionOrder compareVersions(const std::optional<std::string>& tested, const std::optional<std::string>& reference);

struct ExtensionSystemRecord {
    std::string bundleShortVersion;
    std::string bundleVersion;
    bool isEnabled = false;
    bool isAwaitingUserApproval = false;
    bool isUninstalling = false;
    // Root's host installed for this user that does not answer: why. Such a record counts as none for
    // the state; it tells that the host is there, its version and why it is away.
    std::optional<platform::provider::SystemHostDown> down;

    std::string versionLabel() const;
    // "<label> enabled=true awaitingApproval=false uninstalling=false", and " down=<word>" for a host
    // that does not answer.
    std::string description() const;

    friend bool operator==(const ExtensionSystemRecord&, const ExtensionSystemRecord&) = default;
};

struct ExtensionSystemReport {
    std::vector<ExtensionSystemRecord> records;

    // "no records", or the records' descriptions joined by "; ".
    std::string summary() const;
    // The record that counts: the first enabled, else the first awaiting approval, else the first not
    // being uninstalled; never one of a host that does not answer.
    std::optional<ExtensionSystemRecord> currentRecord() const;
    // The record of root's host installed for this user that does not answer, when that is all there is.
    std::optional<ExtensionSystemRecord> downHost() const;
    bool anyAwaitingApproval() const;
    bool anyUninstalling() const;

    // While the user is asked to approve (the approval watch); none leaves the state alone.
    std::optional<ExtensionState> stateWhileAwaitingApproval(const ExtensionState& current) const;
    // The state refresh's mapping; none leaves the state alone.
    std::optional<ExtensionState> stateFromRecords(const ExtensionState& current) const;

    friend bool operator==(const ExtensionSystemReport&, const ExtensionSystemReport&) = default;
};

// The five-way reading of a report (none: unknown).
ExtensionApprovalStatus approvalStatusOf(const std::optional<ExtensionSystemReport>& report);

} // namespace muvelo

/*
 * Orders version labels and reduces the system's extension records to a published state or an
 * approval status. currentRecord() chooses the one record that counts, and downHost(), the two
 * state mappings and approvalStatusOf() build on that choice, so a change to its priorities
 * reaches all of them. The report's methods only read it and hand back copies.
 */
#include "app/extension/ExtensionRecords.h"

#include <cctype>

namespace muvelo {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Text order in which runs of digits compare as the numbers they write ("build 100" after "build 99").
int numericCompare(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && isDigit(a[ie])) ++ie;
            while (je < b.size() && isDigit(b[je])) ++je;
            // Leading zeros are dropped but one digit is kept, so "007" equals "7" and "000" still
            // compares as "0".
            std::string_view x = a.substr(i, ie - i), y = b.substr(j, je - j);
            while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
            while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
            // Without leading zeros the longer run is the larger number: "100" has three digits
            // against two in "99". Nothing is converted to an integer, so a run of any length
            // cannot overflow.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
            i = ie;
            j = je;
            continue;
        }
        // Compared as unsigned, so bytes above 0x7F sort after ASCII whether or not char is
        // signed.
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    // All compared parts were equal, so the text with something left over comes later: "1.2.1"
    // after "1.2".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Both parts are views into the label that was split, which must outlive them.
struct SplitLabel {
    std::string_view shortPart;
    std::string_view buildPart;
};

SplitLabel split(std::string_view label) {
    const auto open = label.find('(');
    // "1.4 (210)" splits into "1.4" and "210". The last character is ')' and the one at open is
    // '(', so the label has at least open + 2 characters and the length below cannot wrap around.
    // A label without this form serves as both parts.
    if (open != std::string_view::npos && !label.empty() && label.back() == ')') {
        return {trimmed(label.substr(0, open)), label.substr(open + 1, label.size() - open - 2)};
    }
    return {label, label};
}

} // namespace

std::optional<std::string> versionLabel(const std::optional<std::string>& shortVersion,
                                        const std::optional<std::string>& build) {
    if (!shortVersion) return build;
    if (!build || *build == *shortVersion) return shortVersion;
    return *shortVersion + " (" + *build + ")";
}

VersionOrder compareVersions(const std::optional<std::string>& tested, const std::optional<std::string>& reference) {
    if (!tested || !reference) return VersionOrder::unknown;
    const SplitLabel a = split(*tested), b = split(*reference);
    // The short version matters only between equal builds: "2.0 (99)" is older than "1.9 (100)",
    // because 99 is below 100.
    int order = numericCompare(a.buildPart, b.buildPart);
    if (order == 0) order = numericCompare(a.shortPart, b.shortPart);
    return order < 0 ? VersionOrder::older : order > 0 ? VersionOrder::newer : VersionOrder::same;
}

std::string ExtensionSystemRecord::versionLabel() const {
    // The qualified name is needed because the member hides the free function of the same name.
    return muvelo::versionLabel(bundleShortVersion, bundleVersion).value_or("");
}

std::string ExtensionSystemRecord::description() const {
    auto word = [](bool b) { return b ? "true" : "false"; };
    return versionLabel() + " enabled=" + word(isEnabled) + " awaitingApproval=" + word(isAwaitingUserApproval) +
           " uninstalling=" + word(isUninstalling) + (down ? std::string(" down=") + platform::provider::systemHostDownWord(down->kind) : "");
}

std::string ExtensionSystemReport::summary() const {
    if (records.empty()) return "no records";
    std::string text;
    for (const auto& record : records) {
        if (!text.empty()) text += "; ";
        text += record.description();
    }
    return text;
}

std::optional<ExtensionSystemRecord> ExtensionSystemReport::currentRecord() const {
    // Separate passes make the priority independent of the list's order: an enabled record at the
    // end still beats one awaiting approval at the front. The first two passes ignore
    // isUninstalling, so an enabled record counts even while it is being removed.
    for (const auto& r : records)
        if (r.isEnabled && !r.down) return r;
    for (const auto& r : records)
        if (r.isAwaitingUserApproval && !r.down) return r;
    for (const auto& r : records)
        if (!r.isUninstalling && !r.down) return r;
    return std::nullopt;
}

std::optional<ExtensionSystemRecord> ExtensionSystemReport::downHost() const {
    // One usable record is enough to keep a silent host from being reported.
    if (currentRecord()) return std::nullopt;
    for (const auto& r : records)
        if (r.down) return r;
    return std::nullopt;
}

bool ExtensionSystemReport::anyAwaitingApproval() const {
    for (const auto& r : records)
        if (r.isAwaitingUserApproval && !r.down) return true;
    return false;
}

bool ExtensionSystemReport::anyUninstalling() const {
    // Unlike the approval check, this also counts the record of a host that does not answer.
    for (const auto& r : records)
        if (r.isUninstalling) return true;
    return false;
}

std::optional<ExtensionState> ExtensionSystemReport::stateWhileAwaitingApproval(const ExtensionState& current) const {
    // Approval is tested before currentRecord(), which would prefer an enabled record. With one
    // version enabled and another awaiting approval, the answer here is therefore awaiting
    // approval.
    if (anyAwaitingApproval()) {
        if (current.isAwaitingApproval() || current == ExtensionState::pendingApproval) return std::nullopt;
        return ExtensionState::awaitingApproval();
    }
    const auto record = currentRecord();
    if (record && record->isEnabled) return ExtensionState(ExtensionState::installed);
    if (record) {
        if (current == ExtensionState::disabled) return std::nullopt;
        return ExtensionState(ExtensionState::disabled);
    }
    // With no record that counts, only the disabled state falls back to not installed; a state
    // that waits for the user stays.
    if (current == ExtensionState::disabled) return ExtensionState(ExtensionState::notInstalled);
    return std::nullopt;
}

std::optional<ExtensionState> ExtensionSystemReport::stateFromRecords(const ExtensionState& current) const {
    using Case = ExtensionState::Case;
    // In the first five states the records change nothing, so an enabled record does not by itself
    // lift an error or a missing installation.
    switch (current.kind()) {
    case Case::error:
    case Case::notInstalled:
    case Case::starting:
    case Case::running:
    case Case::stopping: return std::nullopt;
    case Case::installed: {
        // This goes by the chosen record alone: while one record is enabled, a second one awaiting
        // approval does not move the state away from installed.
        const auto record = currentRecord();
        if (!record) return ExtensionState(ExtensionState::notInstalled);
        if (record->isEnabled) return std::nullopt;
        if (record->isAwaitingUserApproval) return ExtensionState::awaitingApproval();
        return ExtensionState(ExtensionState::disabled);
    }
    case Case::needsUserAction:
    case Case::pendingApproval:
    case Case::disabled: return stateWhileAwaitingApproval(current);
    }
    return std::nullopt;
}

ExtensionApprovalStatus approvalStatusOf(const std::optional<ExtensionSystemReport>& report) {
    // No report and an empty report differ: the first gives unknown, the second notFound. A report
    // holding only silent hosts also gives notFound.
    if (!report) return ExtensionApprovalStatus::unknown;
    if (report->anyAwaitingApproval()) return ExtensionApprovalStatus::awaitingApproval;
    const auto record = report->currentRecord();
    if (!record) return ExtensionApprovalStatus::notFound;
    if (record->isEnabled) return ExtensionApprovalStatus::active;
    if (record->isAwaitingUserApproval) return ExtensionApprovalStatus::awaitingApproval;
    return ExtensionApprovalStatus::disabled;
}

} // namespace muvelo

#pragma once

// Which top-level rules already cover the app a rule is about to name: hard conflicts (the same
// identifier, or the same file once links are resolved) refuse the save; soft ones (one path inside the
// other's folder or bundle) are only shown. For a desktop entry, also whether MuveloCore tells its
// program by it at all, and the rules that hide one another: MuveloCore matches a rule for a file or a
// folder before any rule for a desktop entry, so a path rule for an entry's program decides it.

#include "app/entities/AppRule.h"
#include "app/rules/DesktopEntryReach.h"
#include "app/shell/AppLanguage.h"
#include "platform/foundation/UUID.h"

#include <QString>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace muvelo {

struct RuleConflictReport {
    struct Entry {
        UUID ruleID;
        std::string identifier; // as stored
        std::string name;       // display name
        std::optional<UUID> configurationID;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    std::vector<Entry> hard;
    std::vector<Entry> soft;
    // The target's, when it is a desktop entry.
    std::optional<DesktopEntryReach> reach;
    // Rules for a file or folder that come first for the program of the target's entry.
    std::vector<Entry> hiding;
    // Rules for desktop entries whose program the target's file or folder comes first for.
    std::vector<Entry> hidden;

    // What the detection reads of an existing rule, copied off its record: a copy can be read off the
    // main thread, where the records may not be.
    struct Candidate {
        UUID ruleID;
        std::string identifier;
        std::string name;
        std::optional<UUID> configurationID;
        std::optional<UUID> parentRuleID;
        std::optional<std::string> path;
    };
    static std::vector<Candidate> candidates(const std::vector<AppRule>& rules);

    // Paths are compared with every symbolic link resolved, as far as they exist. `scope` absent: every configuration; rules without a configuration are in every scope. Child
    // rules and `leaving` never conflict. Lists keep the order of `rules`.
    static RuleConflictReport detect(const std::string& identifier, const std::optional<std::string>& path,
                                     const std::vector<AppRule>& rules, const std::optional<std::set<UUID>>& scope,
                                     const std::optional<UUID>& leaving);
    // The same over copies of the rules; it reads the disk for paths, and nothing else.
    // `entries`: the desktop's entries as MuveloCore reads them; none reads no index (see
    // DesktopEntryReach).
    static RuleConflictReport detect(const std::string& identifier, const std::optional<std::string>& path,
                                     const std::vector<Candidate>& rules, const std::optional<std::set<UUID>>& scope,
                                     const std::optional<UUID>& leaving, platform::system::DesktopEntryIndex* entries = nullptr);

    // "Rule for "x" already exists", or "2 rules already exist: a, b" (and "..." from three on).
    static QString conflictMessage(const std::vector<std::string>& identifiers, AppLanguage::Case language);

    friend bool operator==(const RuleConflictReport&, const RuleConflictReport&) = default;
};

} // namespace muvelo

/*
 * Sorts existing rules by how they touch a new identifier and path. The overload for AppRule
 * copies the records into candidates and passes them on; the other trims and resolves the new
 * values once, works out what a desktop entry reaches, then takes each rule in turn. What the
 * entry reaches decides whether `hiding` or `hidden` can be filled. A rule lands in at most one of
 * `hard` and `soft`, but may be listed in one of the other two as well.
 */
#include "app/rules/RuleConflictReport.h"

#include "app/rules/RulePaths.h"
#include "platform/system/FileRead.h"

namespace muvelo {

namespace {

// Line breaks stay; a text of blanks alone gives an empty string.
std::string trimmedOfBlanksAndTabs(const std::string& text) {
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    return text.substr(start, end - start);
}

// The closing slash makes a prefix test stop at a folder's end: "/opt/app" becomes "/opt/app/",
// which "/opt/apple" does not begin with. An empty path would become "/" and cover every absolute
// path, so callers leave empty paths out first.
std::string folderForm(const std::string& path) { return !path.empty() && path.back() == '/' ? path : path + "/"; }

bool beginsWith(const std::string& text, const std::string& start) { return text.compare(0, start.size(), start) == 0; }

std::string resolvedLinks(const std::string& path) { return platform::system::resolvedPathAsFarAsItExists(path); }

} // namespace

std::vector<RuleConflictReport::Candidate> RuleConflictReport::candidates(const std::vector<AppRule>& rules) {
    std::vector<Candidate> copies;
    copies.reserve(rules.size());
    for (const AppRule& rule : rules) {
        copies.push_back({rule.id(), rule.bundleID(), rule.displayName(), rule.configurationID(), rule.parentRuleID(), rule.appPath()});
    }
    return copies;
}

RuleConflictReport RuleConflictReport::detect(const std::string& identifier, const std::optional<std::string>& path,
                                              const std::vector<AppRule>& rules, const std::optional<std::set<UUID>>& scope,
                                              const std::optional<UUID>& leaving) {
    return detect(identifier, path, candidates(rules), scope, leaving);
}

RuleConflictReport RuleConflictReport::detect(const std::string& identifier, const std::optional<std::string>& path,
                                              const std::vector<Candidate>& rules, const std::optional<std::set<UUID>>& scope,
                                              const std::optional<UUID>& leaving, platform::system::DesktopEntryIndex* entries) {
    // Only the new identifier is trimmed; stored ones are compared as they are.
    const std::string wanted = trimmedOfBlanksAndTabs(identifier);
    std::optional<std::string> newPath;
    if (path) {
        const std::string trimmed = trimmedOfBlanksAndTabs(*path);
        // A path of blanks alone counts as no path, and the rules are then compared by identifier
        // only.
        if (!trimmed.empty()) newPath = resolvedLinks(trimmed);
    }
    RuleConflictReport report;
    if (newPath) report.reach = DesktopEntryReach::of(*newPath, wanted, entries);
    // The program the target's entry starts, which a rule for its file or folder decides first.
    std::optional<std::string> program;
    // Stays absent for an entry that does not name its program, such as one starting a launcher,
    // so such an entry gets no `hiding` list.
    if (report.reach && report.reach->namesItsProgram() && !report.reach->program.empty()) program = report.reach->program;
    const auto covers = [](const std::string& folderOrFile, const std::string& file) {
        return file == folderOrFile || beginsWith(file, folderForm(folderOrFile));
    };
    for (const Candidate& rule : rules) {
        if (leaving && rule.ruleID == *leaving) continue;
        if (rule.parentRuleID) continue;
        // An empty scope therefore leaves just the rules without a configuration.
        if (scope && rule.configurationID && !scope->count(*rule.configurationID)) continue;
        Entry entry{rule.ruleID, rule.identifier, rule.name, rule.configurationID};
        // A rule with the wanted identifier is a hard conflict below, so it is not also listed as
        // hiding or hidden.
        if (newPath && rule.path && !rule.path->empty() && rule.identifier != wanted) {
            const bool ruleIsEntry = rulepaths::lowered(rulepaths::extension(*rule.path)) == "desktop";
            // For a program "/opt/app/bin/tool", a rule for that file or for "/opt/app" counts.
            // The entry is copied here, not moved, because the checks below may still move it into
            // `hard` or `soft`.
            if (program && !ruleIsEntry && covers(resolvedLinks(*rule.path), *program)) report.hiding.push_back(entry);
            // The reverse case, for a target that is a plain file or folder: the rule's own
            // desktop entry is looked up, and counts when its program is the target or lies inside
            // it.
            if (ruleIsEntry && !report.reach) {
                const auto theirs = DesktopEntryReach::of(*rule.path, rule.identifier, entries);
                if (theirs && theirs->namesItsProgram() && !theirs->program.empty() && covers(*newPath, theirs->program))
                    report.hidden.push_back(entry);
            }
        }
        if (rule.identifier == wanted) {
            report.hard.push_back(std::move(entry));
            continue;
        }
        if (!newPath || !rule.path || rule.path->empty()) continue;
        const std::string existing = resolvedLinks(*rule.path);
        // Two identifiers may lead to one file, one of them through a link; since both paths are
        // resolved, that is a hard conflict. Otherwise either may contain the other: a new
        // "/opt/app/bin/tool" meets a rule for "/opt/app" as soft, and so it is the other way
        // round.
        if (existing == *newPath) {
            report.hard.push_back(std::move(entry));
        } else if (beginsWith(*newPath, folderForm(existing)) || beginsWith(existing, folderForm(*newPath))) {
            report.soft.push_back(std::move(entry));
        }
    }
    return report;
}

QString RuleConflictReport::conflictMessage(const std::vector<std::string>& identifiers, AppLanguage::Case language) {
    if (identifiers.size() == 1) {
        return AppLanguage::localized("Rule for \"%1\" already exists", language).arg(QString::fromStdString(identifiers.front()));
    }
    std::string joined;
    // Names the first two only: for a, b and c the list reads "a, b...", while the count says 3.
    for (std::size_t i = 0; i < identifiers.size() && i < 2; ++i) joined += (i ? ", " : "") + identifiers[i];
    if (identifiers.size() >= 3) joined += "...";
    // The count is filled in before the names, so a "%1" inside an identifier is not taken for a
    // placeholder.
    return AppLanguage::localized("%1 rules already exist: %2", language)
        .arg(static_cast<qlonglong>(identifiers.size()))
        .arg(QString::fromStdString(joined));
}

} // namespace muvelo

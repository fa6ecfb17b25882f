/*
 * Turns a connection log entry into the names, icons and symbol shown for it.
 * ConnectionAppLabel::make tries four shapes in order: a script, an executable outside an app, a
 * sub-process of an app, then anything known by its identifier. Each shape works out the process's
 * own name and its owner's, and placeNames then decides which of the two a rule's custom name
 * replaces. ConnectionAppLabeler runs make over a whole list and carries labels from one call to
 * the next by key, so an unchanged entry is not resolved again.
 */
#include "app/connections/ConnectionAppLabel.h"

#include "app/rules/AppTypeLabels.h"
#include "app/rules/SharedBinaryIdentifier.h"
#include "platform/foundation/StandardizedPath.h"
#include "platform/system/Bundle.h"

namespace muvelo {

namespace {

// "com.example.Tool" gives "Tool"; text without a dot comes back whole.
std::string lastDotPart(const std::string& identifier) {
    const auto dot = identifier.rfind('.');
    return dot == std::string::npos ? identifier : identifier.substr(dot + 1);
}

// Trailing slashes are dropped first, so "/usr/bin/" gives "bin"; "/" alone gives an empty name.
std::string lastPathComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// The rest after "<prefix>." when the text begins so and has more after it.
std::optional<std::string> afterDottedPrefix(const std::string& text, const std::string& prefix) {
    const std::string head = prefix + ".";
    // The size test comes first so that something is left to return: with the prefix "com.a",
    // "com.a.helper" gives "helper" but "com.a." gives none.
    if (text.size() > head.size() && text.compare(0, head.size(), head) == 0) return text.substr(head.size());
    return std::nullopt;
}

// Places the custom name: on the owner when the rule is the owner's, else on the process.
void placeNames(ConnectionAppLabel& label, const std::optional<std::string>& custom, std::string own,
                std::optional<std::string> owner, bool ownersRule) {
    if (!custom) {
        label.parentName = std::move(owner);
        label.name = std::move(own);
    } else if (ownersRule) {
        label.parentName = custom;
        label.name = std::move(own);
        // The name pushed aside is kept, so a search for it still finds the connection under its
        // custom name.
        label.replacedName = std::move(owner);
    } else {
        label.parentName = std::move(owner);
        label.name = *custom;
        label.replacedName = std::move(own);
    }
    if (label.parentName) label.searchableNames.push_back(*label.parentName);
    label.searchableNames.push_back(label.name);
    if (label.replacedName) label.searchableNames.push_back(*label.replacedName);
}

// Withholds a rule from an identifier it was not written for; otherwise displayName could give the
// owner the app name of a rule about the process.
std::optional<ConnectionAppLabel::RuleNaming> ruleIf(bool condition, const std::optional<ConnectionAppLabel::RuleNaming>& rule) {
    return condition ? rule : std::nullopt;
}

} // namespace

// A resolved name normally wins over the rule's app name. The rule wins when there is no answer,
// or an unknown one that merely echoes the identifier: "com.example.Tool" resolved as unknown
// "Tool" shows the rule's name. With neither source the result is none, and the caller chooses the
// substitute.
std::optional<std::string> ConnectionAppLabel::displayName(const std::string& identifier,
                                                           const std::optional<ResolvedApp>& resolved,
                                                           const std::optional<RuleNaming>& rule) {
    if (rule) {
        const std::string last = lastDotPart(identifier);
        if (!resolved || (resolved->type == ResolvedApp::Type::unknown && (resolved->name == identifier || resolved->name == last))) {
            return rule->appName;
        }
    }
    if (!resolved) return std::nullopt;
    return resolved->name;
}

ConnectionAppLabel ConnectionAppLabel::make(const ConnectionLogDTO& log, const std::optional<RuleNaming>& rule,
                                            Sources& sources) {
    std::optional<std::string> custom;
    // An empty custom name counts as none, so it can't blank out a label.
    if (rule && rule->customName && !rule->customName->empty()) custom = rule->customName;
    std::optional<std::string> parent;
    // A parent equal to the process's own identifier is dropped, or the app would be shown as its
    // own owner.
    if (log.parentBundleID && *log.parentBundleID != log.bundleID) parent = log.parentBundleID;

    auto nameOf = [&](const std::string& identifier, const std::optional<RuleNaming>& withRule) {
        return displayName(identifier, sources.resolveApp(identifier), withRule);
    };

    ConnectionAppLabel label;
    if (const auto script = SharedBinaryIdentifier::parse(log.bundleID)) {
        // An owner identifier that is empty or contains ':' or '*' is not taken as an app, so the
        // script is then shown without an owner.
        const bool hasOwner = parent && !parent->empty() && parent->find(':') == std::string::npos &&
                              parent->find('*') == std::string::npos;
        const bool ownersRule = hasOwner && rule && rule->bundleID == *parent;
        std::optional<std::string> owner;
        if (hasOwner) owner = nameOf(*parent, ruleIf(ownersRule, rule)).value_or(*parent);
        placeNames(label, custom, script->friendlyName, owner, ownersRule);
        label.icon = Icon::none();
        label.parentIcon = hasOwner ? Icon::app(*parent) : Icon::none();
        label.isCLI = false;
        label.fallbackSymbol = "doc.text";
        return label;
    }

    // Without a path the kind stays empty and both path branches are skipped. A main executable
    // passes them too and is named by its identifier below.
    const std::optional<PathKind> kind =
        log.appPath && !log.appPath->empty() ? std::optional(sources.pathKind(*log.appPath)) : std::nullopt;
    if (kind && kind->kind == PathKind::Case::notInApp) {
        std::string own = lastPathComponent(*log.appPath);
        bool ownersRule = false;
        std::optional<std::string> owner;
        if (parent) {
            // With the parent "com.a", a file called "com.a.helper" is shown as "helper", since
            // the owner is already named beside it.
            if (auto rest = afterDottedPrefix(own, *parent)) own = *rest;
            ownersRule = rule && rule->bundleID == *parent;
            owner = nameOf(*parent, ruleIf(ownersRule, rule)).value_or(*parent);
        }
        placeNames(label, custom, own, owner, ownersRule);
        label.icon = Icon::file(*log.appPath);
        label.parentIcon = parent ? Icon::app(*parent) : Icon::none();
        // A tool counts as command-line only when it has no parent app.
        label.isCLI = !parent;
        label.fallbackSymbol = "terminal.fill";
        return label;
    }
    if (kind && kind->kind == PathKind::Case::subProcess) {
        // Without a parent, the logged identifier itself stands for the owning app, and the child
        // is named from its path. The process then gets no icon of its own, because that
        // identifier's icon is already the parent's.
        const std::string ownerID = parent.value_or(log.bundleID);
        const bool ownersRule = rule && rule->bundleID == ownerID;
        const std::string owner = nameOf(ownerID, ruleIf(ownersRule, rule)).value_or(ownerID);
        placeNames(label, custom, kind->childName, owner, ownersRule);
        label.icon = parent ? Icon::app(log.bundleID) : Icon::none();
        label.parentIcon = Icon::app(ownerID);
        label.isCLI = false;
        label.fallbackSymbol = "terminal.fill";
        return label;
    }

    // An app, or anything else known by its identifier.
    const bool parentRule = rule && parent && rule->bundleID == *parent;
    // A rule that names the parent must not lend its app name or type to the child.
    const std::optional<RuleNaming> ownRule = parentRule ? std::nullopt : rule;
    const std::optional<ResolvedApp> resolved = sources.resolveApp(log.bundleID);
    std::string own = displayName(log.bundleID, resolved, ownRule).value_or(lastDotPart(log.bundleID));
    if (!resolved) {
        label.fallbackSymbol = "app.fill";
    } else {
        switch (resolved->type) {
        case ResolvedApp::Type::app: label.fallbackSymbol = "app.fill"; break;
        case ResolvedApp::Type::xpc: label.fallbackSymbol = "gearshape.2.fill"; break;
        case ResolvedApp::Type::appex: label.fallbackSymbol = "puzzlepiece.extension.fill"; break;
        case ResolvedApp::Type::cli: label.fallbackSymbol = "terminal.fill"; label.isCLI = true; break;
        case ResolvedApp::Type::script: label.fallbackSymbol = "doc.text"; break;
        case ResolvedApp::Type::package: label.fallbackSymbol = "shippingbox"; break;
        case ResolvedApp::Type::directory: label.fallbackSymbol = "folder"; break;
        case ResolvedApp::Type::unknown: label.fallbackSymbol = "questionmark.app"; break;
        }
    }
    // When the resolver can't tell the type, the rule's app type replaces the symbol and the
    // command-line flag chosen above.
    if (ownRule && (!resolved || resolved->type == ResolvedApp::Type::unknown)) {
        label.fallbackSymbol = std::string(AppTypeLabels::symbolName(ownRule->appType));
        label.isCLI = ownRule->appType == AppType::cli;
    }
    std::optional<std::string> owner;
    if (parent) {
        // Unlike the branches above, an owner nobody can name stays empty here, though its icon is
        // still set.
        owner = nameOf(*parent, ruleIf(parentRule, rule));
        // Equal names would not tell process and owner apart. For "com.a.helper" under "com.a" the
        // process becomes "helper"; an identifier without that prefix is shown in full.
        if (owner && *owner == own) own = afterDottedPrefix(log.bundleID, *parent).value_or(log.bundleID);
    }
    placeNames(label, custom, own, owner, parentRule);
    label.icon = Icon::app(log.bundleID);
    label.parentIcon = parent ? Icon::app(*parent) : Icon::none();
    return label;
}

ConnectionAppLabel::PathKind ConnectionAppLabel::pathKind(const std::string& executablePath, BundleExecutables& bundles) {
    const auto folder = platform::system::outermostAppFolder(executablePath);
    if (!folder) return {PathKind::Case::notInApp, {}};
    const auto executable = bundles.mainExecutable(*folder);
    // An app folder that yields no main executable is treated like a path outside any app.
    if (!executable) return {PathKind::Case::notInApp, {}};
    // Both sides are standardised, so two spellings of one path don't turn the main executable
    // into a sub-process.
    if (standardizedPath(*executable, RelativePath::rooted) == standardizedPath(executablePath, RelativePath::rooted)) {
        return {PathKind::Case::mainExecutable, {}};
    }
    return {PathKind::Case::subProcess, lastPathComponent(executablePath)};
}

// Returns one label per log, in the same order. The rule's naming is part of the key, so editing a
// rule's name makes a new label, whereas a changed resolver answer does not show while the key
// stays in use.
std::vector<ConnectionAppLabel> ConnectionAppLabeler::labels(const std::vector<ConnectionLogDTO>& logs,
                                                             const std::map<UUID, ConnectionAppLabel::RuleNaming>& rules) {
    std::map<Key, ConnectionAppLabel> fresh;
    std::vector<ConnectionAppLabel> result;
    result.reserve(logs.size());
    for (const ConnectionLogDTO& log : logs) {
        std::optional<ConnectionAppLabel::RuleNaming> rule;
        if (log.matchedRuleID) {
            // A rule identifier missing from the map is treated as no rule.
            if (auto found = rules.find(*log.matchedRuleID); found != rules.end()) rule = found->second;
        }
        Key key{log.bundleID, log.parentBundleID, log.appPath, rule};
        auto here = fresh.find(key);
        if (here == fresh.end()) {
            auto before = labels_.find(key);
            ConnectionAppLabel label = before != labels_.end() ? before->second : ConnectionAppLabel::make(log, rule, *sources_);
            here = fresh.emplace(std::move(key), std::move(label)).first;
        }
        result.push_back(here->second);
    }
    // Replacing the whole map drops each key absent from this list, which keeps the cache no
    // larger than the latest list's distinct keys.
    labels_ = std::move(fresh);
    return result;
}

} // namespace muvelo

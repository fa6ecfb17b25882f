/*
 * Sorts each entry of a stored host list into kept, rewritten, redundant or lost, and returns the
 * new text together with the record of what happened to the entries. The pass takes the proxies
 * first and the settings' list second, and touches a list only when its outcome reports a change.
 * For each changed list the notice goes out before the new text is set.
 */
#include "app/store/HostListMigration.h"

#include "app/shell/AppLog.h"
#include "app/store/ConfigurationSchema.h"
#include "platform/store/StoreError.h"
#include "shared/filters/FilterLanguage.h"
#include "shared/filters/UnicodeText.h"

namespace muvelo {

using platform::store::FetchDescriptor;
using platform::store::Value;

namespace {

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// Parses only for the verdict and drops the parsed term. HostPortMatcherError alone means no; any
// other exception passes through to the caller.
bool parses(const std::string& entry) {
    try {
        parseHostTerm(entry);
        return true;
    } catch (const HostPortMatcherError&) {
        return false;
    }
}

} // namespace

// A null or blank list gives an outcome without changes, so the pass skips it. For three entries,
// A valid, B redundant and C without a current form, the outcome has text "A", redundant {B} and
// lost {C}.
HostListMigration::Outcome HostListMigration::migrate(const std::optional<std::string>& text) {
    Outcome outcome;
    if (!text || unicode::trimmingWhitespaceAndNewlines(*text).empty()) return outcome;
    std::vector<std::string> kept;
    for (const std::string& raw : splitListEntries(*text)) {
        const std::string entry(unicode::trimmingWhitespaceAndNewlines(raw));
        // Classification sees the lowercased entry, so case does not affect it, while a valid
        // entry is kept, and an old one reported, in the case it was stored in.
        const HostTokenRewrite rewrite = HostTokenRewrite::classify(unicode::lowercased(entry));
        if (const auto* replace = std::get_if<HostTokenRewrite::Replace>(&rewrite.value)) {
            kept.push_back(replace->_0);
            outcome.changes.push_back({entry, replace->_0});
        } else if (const auto* split = std::get_if<HostTokenRewrite::Split>(&rewrite.value)) {
            std::vector<std::string> accepted;
            // Parts are tested one by one. If one of two parses, the change reads entry → that
            // part and the other part goes to `lost`, which turns the whole notice into a warning.
            // If none parses, no change is recorded, only the losses.
            for (const auto& part : split->_0) {
                if (parses(part)) accepted.push_back(part);
                else outcome.lost.push_back(part);
            }
            if (!accepted.empty()) {
                outcome.changes.push_back({entry, joined(accepted)});
                kept.insert(kept.end(), accepted.begin(), accepted.end());
            }
        } else if (rewrite.isValid()) {
            if (parses(entry)) kept.push_back(entry);
            else outcome.lost.push_back(entry);
        } else if (std::holds_alternative<HostTokenRewrite::Drop>(rewrite.value)) {
            outcome.redundant.push_back(entry);
        } else {
            outcome.lost.push_back(entry);
        }
    }
    // This text can differ in spacing from the stored one although no entry changed, so callers
    // must decide by hasChanged() and not by comparing texts.
    outcome.text = joined(kept);
    return outcome;
}

void HostListMigration::postNotice(const Outcome& outcome, const std::string& listName, const std::string& owner,
                                   Category category, Environment& environment) {
    const std::string subject = listName + " of “" + owner + "”: ";
    // One lost entry is enough for the warning form, which names the lost entries and leaves out
    // the rewritten and redundant ones.
    if (outcome.lost.empty()) {
        std::vector<std::string> parts;
        if (!outcome.changes.empty()) {
            std::vector<std::string> changes;
            for (const auto& change : outcome.changes) changes.push_back(change.before + " → " + change.after);
            parts.push_back(joined(changes));
        }
        if (!outcome.redundant.empty()) parts.push_back("removed as redundant: " + joined(outcome.redundant));
        std::string summary = subject;
        for (std::size_t i = 0; i < parts.size(); ++i) summary += (i ? "; " : "") + parts[i];
        AppLog::data().info("Host list migrated — " + summary);
        environment.record({false, category, "Host List Migrated", summary});
        return;
    }
    std::string loss = subject + "removed " + joined(outcome.lost) + " — no current spelling matches what these meant.";
    if (outcome.text.empty()) loss += " The list is now empty, so it no longer narrows anything.";
    AppLog::data().warning("Host list migrated with losses — " + loss);
    environment.record({true, category, "Host List Entries Removed", loss});
}

int HostListMigration::run(platform::store::ModelContext& context, Environment& environment, Reach reach) {
    int rewritten = 0;
    std::vector<std::shared_ptr<platform::store::ModelObject>> proxies;
    try {
        proxies = context.fetch(FetchDescriptor(ConfigurationModel::proxyServerProfile));
    } catch (const platform::store::StoreError&) {
        // No proxies to migrate this time; the settings still are.
    }
    for (const auto& proxy : proxies) {
        const auto* routes = std::get_if<std::string>(&proxy->value("privateNetworkRoutes"));
        Outcome outcome = migrate(routes ? std::optional<std::string>(*routes) : std::nullopt);
        if (!outcome.hasChanged()) continue;
        const auto* name = std::get_if<std::string>(&proxy->value("name"));
        postNotice(outcome, "private networks", name ? *name : std::string(), Category::proxy, environment);
        // An emptied list is stored as null, which the next pass reads as a list with nothing to
        // migrate.
        proxy->setValue("privateNetworkRoutes", outcome.text.empty() ? Value() : Value(outcome.text));
        ++rewritten;
    }
    // With two changed proxies and a changed settings list the result is 3; with `storeOnly` it is
    // 2, and the settings are not even loaded.
    if (reach == Reach::storeOnly) return rewritten;
    ProxySettings settings = environment.loadSettings();
    Outcome outcome = migrate(settings.alwaysRealIPDomains);
    if (outcome.hasChanged()) {
        postNotice(outcome, "Always Real IP", "settings", Category::settings, environment);
        settings.alwaysRealIPDomains = outcome.text.empty() ? std::nullopt : std::optional<std::string>(outcome.text);
        environment.saveSettings(settings);
        ++rewritten;
    }
    return rewritten;
}

} // namespace muvelo

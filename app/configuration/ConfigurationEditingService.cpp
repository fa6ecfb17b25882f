/*
 * Creates, updates, duplicates and deletes configurations in the model context. An edit first does
 * its checks and reads, then saves what was already pending, changes the objects and saves again,
 * so a refused edit changes nothing and a failed save is rolled back. The activity is recorded
 * after the save, so the log tells of edits that were stored. Only update and remove ask the
 * environment for a push, and they hand its task to the caller.
 */
#include "app/configuration/ConfigurationEditingService.h"

#include "app/entities/AppRule.h"
#include "app/entities/OutboundDirectory.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "platform/store/Predicate.h"
#include "shared/options/OptionText.h"

#include <QString>

namespace muvelo {

using platform::store::FetchDescriptor;
using platform::store::ModelContext;
using platform::store::Predicate;

namespace {

std::string trimmedName(const std::string& name) {
    return std::string(optiontext::trimmed(name, optiontext::Blanks::spacesAndTabs));
}

// The draft as it is stored: the name trimmed, no proxy next to a mode that is not proxy.
ConfigurationDraft storedForm(ConfigurationDraft draft) {
    draft.name = trimmedName(draft.name);
    // Without this, a direct draft with a leftover proxy id would differ from a plain direct one,
    // and changeSummary would report a change of default that did not happen.
    if (draft.defaultMode != ProxyMode::proxy) draft.defaultProxyID.reset();
    return draft;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Composes the text to NFC, so an "é" typed as one character equals an "e" followed by a combining
// accent. Case still counts: "Work" and "work" are different names.
QString canonical(const std::string& text) {
    return QString::fromStdString(text).normalized(QString::NormalizationForm_C);
}

// Pending changes of the context are saved first, so that a rollback takes back only this edit; a
// failure of that save shows again in the edit's own save.
void savePending(ModelContext& context, EditingEnvironment& environment) {
    if (!context.hasChanges()) return;
    try {
        environment.save(context);
    } catch (const std::exception&) {
    }
}

// Turns a failed save into EditingSaveFailure after taking the edit back. The exception leaves the
// calling method at once, so no activity is recorded and no push is started for it.
void finalSave(ModelContext& context, EditingEnvironment& environment) {
    try {
        environment.save(context);
    } catch (const std::exception& error) {
        context.rollback();
        throw EditingSaveFailure(error.what());
    }
}

// The time for create and duplicate; update takes its own from the environment.
Date systemNow() { return MainActor::current().clock().wallNow(); }

const char* problemText(ConfigurationDraft::Problem problem) {
    return problem == ConfigurationDraft::Problem::emptyName ? "A configuration needs a name."
                                                             : "Choose the proxy that apps without rules use.";
}

} // namespace

// Keeps the problem next to its text, so a caller can react to the kind without reading the
// message.
ConfigurationEditingService::Failure ConfigurationEditingService::Failure::invalid(ConfigurationDraft::Problem problem) {
    Failure failure(Case::invalid, problemText(problem));
    failure.problem_ = problem;
    return failure;
}

ConfigurationEditingService::Failure ConfigurationEditingService::Failure::nameTaken(ExistingObject existing) {
    // The message has to be built first, since the next step moves the name out of existing.
    Failure failure(Case::nameTaken, "A configuration named \"" + existing.name + "\" already exists.");
    failure.existing_ = std::move(existing);
    return failure;
}

ConfigurationEditingService::Failure ConfigurationEditingService::Failure::lastConfiguration() {
    return Failure(Case::lastConfiguration, "The last configuration cannot be deleted.");
}

// Throws nameTaken when another configuration has this name; leaving is the one being edited,
// which may keep its own. The stored names are trimmed for the comparison but the argument is not,
// so callers pass a trimmed one: a stored "Home " then blocks "Home". The failure carries the
// stored name as it is, blanks included.
void ConfigurationEditingService::ensureNameAvailable(const std::string& name, const std::optional<UUID>& leaving,
                                                      ModelContext& context) {
    const QString wanted = canonical(name);
    for (const AppConfiguration& configuration : AppConfiguration::fetchAll(context)) {
        if (leaving && configuration.id() == *leaving) continue;
        const std::string stored = configuration.name();
        if (canonical(trimmedName(stored)) == wanted) throw Failure::nameTaken({configuration.id(), stored});
    }
}

// With "Home Copy" and "Home Copy 2" taken, "Home" gives "Home Copy 3". The suffix is added to
// whatever name comes in, so a copy of "Home Copy" starts at "Home Copy Copy". The loop ends
// because the set is finite.
std::string ConfigurationEditingService::copyName(const std::string& name, const std::set<std::string>& taken) {
    std::string candidate = name + " Copy";
    for (std::int64_t n = 2; taken.count(candidate) > 0; ++n) candidate = name + " Copy " + std::to_string(n);
    return candidate;
}

std::string ConfigurationEditingService::defaultLabel(const ConfigurationDraft& values, ModelContext& context) {
    switch (values.defaultMode) {
    case ProxyMode::block: return "Block";
    case ProxyMode::direct: return "Direct";
    case ProxyMode::proxy: break;
    }
    if (!values.defaultProxyID) return "Proxy";
    std::string name = "unknown proxy";
    try {
        // The label is only for the activity text, and update builds it after its save. A failed
        // lookup therefore falls back to "unknown proxy" instead of making a stored edit look
        // failed.
        if (auto found = OutboundDirectory::nameForID(*values.defaultProxyID, OutboundDirectory::fetch(context))) name = *found;
    } catch (const std::exception&) {
    }
    return "Proxy (" + name + ")";
}

std::string ConfigurationEditingService::changeSummary(const ConfigurationDraft& before, const ConfigurationDraft& after,
                                                       ModelContext& context) {
    std::string summary = quoted(after.name);
    // Comparing the id as well as the mode catches a switch from one proxy to another. Both drafts
    // should be in stored form. A change from direct to a proxy named Office on "Work" reads:
    // "Work", default: Direct → Proxy (Office).
    if (before.defaultMode == after.defaultMode && before.defaultProxyID == after.defaultProxyID) return summary;
    return summary + ", default: " + defaultLabel(before, context) + " \u2192 " + defaultLabel(after, context);
}

AppConfiguration ConfigurationEditingService::create(const ConfigurationDraft& draft, ChangeOrigin origin,
                                                     ModelContext& context, EditingEnvironment& environment) {
    if (auto problem = draft.problem()) throw Failure::invalid(*problem);
    const ConfigurationDraft values = storedForm(draft);
    ensureNameAvailable(values.name, std::nullopt, context);
    // Counted before the insert, and used twice: with 0 stored, the new configuration becomes the
    // active one at position 0; with 3 stored, it is inactive and gets position 3.
    const std::int64_t existing = context.fetchCount(FetchDescriptor(ConfigurationModel::appConfiguration));
    savePending(context, environment);
    const Date now = systemNow();
    AppConfiguration::Values stored;
    stored.name = values.name;
    stored.icon = values.icon;
    stored.isActive = existing == 0;
    stored.defaultTarget = OutboundReference::fromMode(values.defaultMode, values.defaultProxyID);
    stored.sortOrder = existing;
    stored.createdAt = now;
    stored.updatedAt = now;
    AppConfiguration configuration = AppConfiguration::insert(context, stored);
    finalSave(context, environment);
    environment.recordActivity(ActivityLogCategory::app, "Configuration Created", activityDetailsWithOrigin(quoted(values.name), origin));
    return configuration;
}

EditingEnvironment::PushTask ConfigurationEditingService::update(const AppConfiguration& configuration,
                                                                 const ConfigurationDraft& draft, ChangeOrigin origin,
                                                                 ModelContext& context, EditingEnvironment& environment) {
    if (auto problem = draft.problem()) throw Failure::invalid(*problem);
    const ConfigurationDraft after = storedForm(draft);
    // Taken before the setters run, as the old values are gone afterwards, and normalized like the
    // new draft so that the two can be compared.
    const ConfigurationDraft before = storedForm(ConfigurationDraft::of(configuration));
    // An unchanged name is not checked again, so the icon or default can still be edited when the
    // stored name already clashes with another.
    if (after.name != before.name) ensureNameAvailable(after.name, configuration.id(), context);
    savePending(context, environment);
    configuration.setName(after.name);
    configuration.setIcon(after.icon);
    configuration.setDefaultTarget(OutboundReference::fromMode(after.defaultMode, after.defaultProxyID));
    configuration.setUpdatedAt(environment.now());
    finalSave(context, environment);
    const bool active = configuration.isActive();
    // Runs after the save, so a rolled back edit is not announced.
    if (active) environment.activeConfigurationEdited();
    environment.recordActivity(ActivityLogCategory::app, "Configuration Updated",
                               activityDetailsWithOrigin(changeSummary(before, after, context), origin));
    // An inactive configuration still yields a task, made from an empty push, so the caller
    // handles one kind of result.
    return environment.startPush(active ? ExtensionPush::defaultRule(configuration.id()) : ExtensionPush::none(), context);
}

AppConfiguration ConfigurationEditingService::duplicate(const AppConfiguration& source, ChangeOrigin origin,
                                                        ModelContext& context, EditingEnvironment& environment) {
    const UUID sourceID = source.id();
    const std::string sourceName = source.name();
    std::set<std::string> names;
    const std::vector<AppConfiguration> all = AppConfiguration::fetchAll(context);
    for (const AppConfiguration& configuration : all) names.insert(configuration.name());
    const std::string name = copyName(sourceName, names);
    // The source's rules are read before anything is inserted, so a failing fetch leaves the
    // context as it was.
    auto rules = context.fetch(FetchDescriptor(ConfigurationModel::appRule, Predicate::equal("configurationID", sourceID)));
    savePending(context, environment);
    const Date now = systemNow();
    AppConfiguration::Values values;
    values.name = name;
    values.icon = source.icon();
    // The copy starts inactive, so the routing in use does not change and no push is needed.
    values.isActive = false;
    // A placeholder that the raw pair copied from the source replaces below.
    values.defaultTarget = OutboundReference::direct();
    values.proxySettingsData = source.proxySettingsData();
    values.sortOrder = static_cast<std::int64_t>(all.size());
    values.createdAt = now;
    values.updatedAt = now;
    AppConfiguration copy = AppConfiguration::insert(context, values);
    // The source's stored pair itself, whatever it says.
    copy.object()->setValue("defaultMode", source.object()->value("defaultMode"));
    copy.object()->setValue("defaultProxyID", source.object()->value("defaultProxyID"));
    // The clones are tied to the copy's id, so the insert has to come first. One save then stores
    // the configuration and its rules together.
    const auto copies = AppRule::cloneRules(context, rules, copy.id());
    finalSave(context, environment);
    environment.recordActivity(ActivityLogCategory::app, "Configuration Duplicated",
                               activityDetailsWithOrigin(quoted(sourceName) + " -> " + quoted(name) + " (" +
                                                             std::to_string(copies.size()) + " rules)",
                                                         origin));
    return copy;
}

ConfigurationEditingService::Deletion ConfigurationEditingService::remove(const AppConfiguration& configuration,
                                                                          ModelContext& context,
                                                                          EditingEnvironment& environment) {
    if (context.fetchCount(FetchDescriptor(ConfigurationModel::appConfiguration)) < 2) throw Failure::lastConfiguration();
    // Read before the deletion, because the log and the activity still need it once the object is
    // gone.
    const std::string name = configuration.name();
    savePending(context, environment);
    AppConfiguration::Deletion deleted;
    try {
        // This call stands where the other edits use finalSave, so its failure gets the same
        // rollback and the same exception type.
        deleted = configuration.deleteWithRules(context);
    } catch (const std::exception& error) {
        context.rollback();
        throw EditingSaveFailure(error.what());
    }
    const std::string details = quoted(name) + " with " + std::to_string(deleted.deletedRuleCount) + " rules";
    AppLog::data().infoDeferred([&] { return "Deleted configuration " + details; });
    // Set when the deletion made another configuration active. Only then does the extension need
    // new routing; otherwise the push is an empty one.
    const std::optional<UUID> activated =
        deleted.newlyActive ? std::optional<UUID>(deleted.newlyActive->id()) : std::nullopt;
    auto push = environment.startPush(activated ? ExtensionPush::activation(*activated) : ExtensionPush::none(), context);
    environment.recordActivity(ActivityLogCategory::app, "Configuration Deleted", details);
    return {deleted.deletedRuleCount, activated, std::move(push)};
}

} // namespace muvelo

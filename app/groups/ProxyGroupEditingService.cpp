#include "app/groups/ProxyGroupEditingService.h"

#include <stdexcept>

#include "app/entities/OutboundDirectory.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/proxies/editing/ProxyUsageQuery.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "platform/store/ModelContainer.h"
#include "shared/options/OptionText.h"

#include <algorithm>
#include <memory>

namespace muvelo {

using platform::store::FetchDescriptor;
using platform::store::ModelContext;
using GroupEditFailure = ProxyGroupEditingService::Failure;

namespace {

// The operation's own context over the same store: what it reads is what is stored, and its save and
// roll-back touch nothing the caller's context holds unsaved.
std::unique_ptr<ModelContext> groupEditScratch(ModelContext& context) { return context.container().makeContext(); }

std::optional<ProxyGroupProfile> groupIn(ModelContext& context, const UUID& id) {
    for (ProxyGroupProfile& group : ProxyGroupProfile::fetchAll(context)) {
        if (group.id() == id) return group;
    }
    return std::nullopt;
}

bool isInAStore(const ProxyGroupProfile& group) { return !group.isDeleted(); }

void groupEditFinalSave(ModelContext& scratch, EditingEnvironment& environment) {
    try {
        environment.save(scratch);
    } catch (const std::exception& error) {
        scratch.rollback();
        throw EditingSaveFailure(error.what());
    }
}

// The caller's context reads the saved rows again: its live groups take the saved values, while the
// properties it changed itself keep the user's unsaved values.
void groupEditRefresh(ModelContext& context) { (void)ProxyGroupProfile::fetchAll(context); }

std::string groupTitle(const std::string& name, const char* verb) { return "Policy Group \"" + name + "\" " + verb; }

OutboundDirectory directoryOrEmpty(ModelContext& context) {
    try {
        return OutboundDirectory::fetch(context);
    } catch (const std::exception&) {
        return {};
    }
}

std::string nameIn(const OutboundDirectory& directory, const OutboundReference& member) {
    if (member.isDirect()) return "DIRECT";
    if (member.isBlock()) return "REJECT";
    const UUID id = *member.entryID();
    for (const auto* list : {&directory.proxies, &directory.groups, &directory.subscriptions}) {
        const auto found = std::find_if(list->begin(), list->end(), [&id](const OutboundDirectory::Entry& e) { return e.id == id; });
        if (found != list->end()) return found->name;
    }
    if (const auto node = directory.nodes.find(id); node != directory.nodes.end()) return node->second.name;
    return id.uuidString();
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : separator) + part;
    return text;
}

std::string sourcesIn(const OutboundDirectory& directory, const ProxyGroupSettings& settings) {
    std::vector<std::string> names;
    for (const UUID& source : settings.subscriptionSources) names.push_back(nameIn(directory, OutboundReference::entry(source)));
    std::vector<std::string> parts;
    if (settings.nodeFilter) parts.push_back("keep " + *settings.nodeFilter);
    if (settings.nodeExcludeFilter) parts.push_back("exclude " + *settings.nodeExcludeFilter);
    std::string text = joined(names, ", ");
    if (!parts.empty()) text += " (" + joined(parts, ", ") + ")";
    return text;
}

std::string creationIn(const OutboundDirectory& directory, const ProxyGroupSettings& settings) {
    std::vector<std::string> items;
    for (const OutboundReference& member : settings.members) items.push_back(nameIn(directory, member));
    if (!settings.subscriptionSources.empty()) items.push_back("nodes of " + sourcesIn(directory, settings));
    return std::string(rawValue(settings.kind)) + ": " + joined(items, ", ");
}

// The draft as it is saved: tidied, without a selection that names nothing any more, and checked.
ProxyGroupDraft checkedDraft(const ProxyGroupDraft& given, const std::optional<UUID>& groupID, const ProxyGroupValidationContext& checks) {
    const ProxyGroupDraft draft = given.normalized().clearingStaleSelection(checks);
    if (auto problem = draft.firstProblem(groupID, checks)) throw GroupEditFailure::invalid(*problem);
    return draft;
}

} // namespace

// ---- Failures ----

GroupEditFailure GroupEditFailure::invalid(ProxyGroupDraft::Problem problem) {
    GroupEditFailure failure(Case::invalid, problem.message(AppLanguage::english).toStdString());
    failure.problem_ = std::move(problem);
    return failure;
}

GroupEditFailure GroupEditFailure::nameTaken(ExistingObject existing) {
    GroupEditFailure failure(Case::nameTaken,
                             "A proxy or policy group named \"" + existing.name + "\" already exists. Choose another name.");
    failure.existing_ = std::move(existing);
    return failure;
}

GroupEditFailure GroupEditFailure::inUse(ProxyUsage usage) {
    GroupEditFailure failure(Case::inUse, usage.message(AppLanguage::english).toStdString());
    failure.usage_ = std::move(usage);
    return failure;
}

GroupEditFailure GroupEditFailure::notAGroup() { return {Case::notAGroup, "The policy group's settings cannot be read."}; }
GroupEditFailure GroupEditFailure::notAMember() { return {Case::notAMember, "The member is not in the group."}; }

// ---- Reads ----

ProxyGroupValidationContext ProxyGroupEditingService::validationContext(ModelContext& context) {
    ProxyGroupValidationContext checks;
    const OutboundDirectory directory = OutboundDirectory::fetch(context);
    for (const auto* list : {&directory.groups, &directory.proxies, &directory.subscriptions}) {
        for (const OutboundDirectory::Entry& entry : *list) checks.kinds.emplace(entry.id, entry.kind);
    }
    for (const ProxyGroupProfile& group : ProxyGroupProfile::fetchAll(context)) {
        if (auto dto = group.makeDTO("", {})) checks.groups.emplace(group.id(), std::move(*dto));
    }
    for (const auto& subscription : context.fetch(FetchDescriptor(ConfigurationModel::subscriptionProfile))) {
        checks.pools.emplace(subscription->id(), SubscriptionProfile(subscription).pool());
    }
    for (const ProxyServerProfile& proxy : ProxyServerProfile::fetchAll(context)) {
        if (auto front = proxy.frontProxyID()) checks.frontProxies.emplace(proxy.id(), *front);
    }
    return checks;
}

void ProxyGroupEditingService::ensureNameAvailable(const std::string& name, const std::optional<UUID>& excluding, ModelContext& context) {
    const OutboundDirectory directory = OutboundDirectory::fetch(context);
    for (const auto* list : {&directory.groups, &directory.proxies}) {
        for (const OutboundDirectory::Entry& entry : *list) {
            if (excluding && entry.id == *excluding) continue;
            if (optiontext::trimmed(entry.name, optiontext::Blanks::whitespaceAndNewlines) == name)
                throw GroupEditFailure::nameTaken({entry.id, entry.name});
        }
    }
}

std::string ProxyGroupEditingService::memberName(const OutboundReference& member, ModelContext& context) {
    if (!member.isEntry()) return nameIn({}, member);
    return nameIn(directoryOrEmpty(context), member);
}

std::string ProxyGroupEditingService::sourcesSummary(const ProxyGroupSettings& settings, ModelContext& context) {
    return sourcesIn(directoryOrEmpty(context), settings);
}

std::string ProxyGroupEditingService::creationSummary(const ProxyGroupSettings& settings, ModelContext& context) {
    return creationIn(directoryOrEmpty(context), settings);
}

std::string ProxyGroupEditingService::changeSummary(const ProxyGroupDraft& before, const ProxyGroupDraft& after, ModelContext& context) {
    const OutboundDirectory directory = directoryOrEmpty(context);
    const ProxyGroupSettings& a = before.settings;
    const ProxyGroupSettings& b = after.settings;
    std::vector<std::string> parts;
    if (before.name != after.name) parts.push_back("name: " + before.name + " \u2192 " + after.name);
    if (a.kind != b.kind) parts.push_back("kind: " + std::string(rawValue(a.kind)) + " \u2192 " + std::string(rawValue(b.kind)));
    if (a.members != b.members) {
        std::vector<std::string> names;
        for (const OutboundReference& member : b.members) names.push_back(nameIn(directory, member));
        parts.push_back("members: " + joined(names, ", "));
    }
    if (a.subscriptionSources != b.subscriptionSources || a.nodeFilter != b.nodeFilter || a.nodeExcludeFilter != b.nodeExcludeFilter)
        parts.push_back("subscription nodes: " + (b.subscriptionSources.empty() ? std::string("none") : sourcesIn(directory, b)));
    if (a.testURL != b.testURL) parts.push_back("test URL: " + b.testURL.value_or("default"));
    if (a.intervalSeconds != b.intervalSeconds) parts.push_back("interval: " + std::to_string(b.intervalSeconds) + " s");
    if (a.toleranceMilliseconds != b.toleranceMilliseconds) parts.push_back("tolerance: " + std::to_string(b.toleranceMilliseconds) + " ms");
    if (a.timeoutMilliseconds != b.timeoutMilliseconds) parts.push_back("timeout: " + std::to_string(b.timeoutMilliseconds) + " ms");
    if (a.balanceStrategy != b.balanceStrategy) parts.push_back("strategy: " + std::string(rawValue(b.balanceStrategy)));
    if (a.notifiesOnChange != b.notifiesOnChange) parts.push_back(std::string("notify on change: ") + (b.notifiesOnChange ? "on" : "off"));
    if (parts.empty()) return creationIn(directory, b);
    return joined(parts, "; ");
}

// ---- Operations ----

ProxyGroupEditingService::Creation ProxyGroupEditingService::create(const ProxyGroupDraft& given, ChangeOrigin origin,
                                                                    ModelContext& context, EditingEnvironment& environment) {
    auto scratch = groupEditScratch(context);
    const ProxyGroupDraft draft = checkedDraft(given, std::nullopt, validationContext(*scratch));
    ensureNameAvailable(draft.name, std::nullopt, *scratch);

    const Date now = environment.now();
    ProxyGroupProfile::Values values;
    values.name = draft.name;
    values.createdAt = now;
    values.updatedAt = now;
    const ProxyGroupProfile created = ProxyGroupProfile::insert(*scratch, values);
    created.setSettings(draft.settings);
    groupEditFinalSave(*scratch, environment);
    const std::string details = creationIn(directoryOrEmpty(*scratch), draft.settings);
    scratch.reset();

    groupEditRefresh(context);
    std::optional<ProxyGroupProfile> group = groupIn(context, values.id);
    environment.recordActivity(ActivityLogCategory::proxy, groupTitle(draft.name, "Created"), activityDetailsWithOrigin(details, origin));
    auto push = environment.startPush(ExtensionPush::routing(), context);
    return {std::move(*group), std::move(push)};
}

EditingEnvironment::PushTask ProxyGroupEditingService::update(const ProxyGroupProfile& group, const ProxyGroupDraft& given,
                                                              ChangeOrigin origin, ModelContext& context, EditingEnvironment& environment) {
    auto scratch = groupEditScratch(context);
    const std::optional<ProxyGroupProfile> stored = groupIn(*scratch, group.id());
    const std::optional<ProxyGroupDraft> before = stored ? stored->draft() : std::nullopt;
    if (!before) throw GroupEditFailure::notAGroup();
    const ProxyGroupDraft after = checkedDraft(given, group.id(), validationContext(*scratch));
    if (after.name != stored->name()) ensureNameAvailable(after.name, group.id(), *scratch);

    stored->setName(after.name);
    stored->setSettings(after.settings);
    stored->setUpdatedAt(environment.now());
    groupEditFinalSave(*scratch, environment);
    const std::string details = changeSummary(*before, after, *scratch);
    scratch.reset();

    groupEditRefresh(context);
    environment.recordActivity(ActivityLogCategory::proxy, groupTitle(after.name, "Modified"), activityDetailsWithOrigin(details, origin));
    return environment.startPush(ExtensionPush::routing(), context);
}

std::optional<EditingEnvironment::PushTask> ProxyGroupEditingService::select(const std::optional<OutboundReference>& member,
                                                                             const ProxyGroupProfile& group, ChangeOrigin origin,
                                                                             ModelContext& context, EditingEnvironment& environment) {
    if (!isInAStore(group)) return std::nullopt;
    auto scratch = groupEditScratch(context);
    const std::optional<ProxyGroupProfile> stored = groupIn(*scratch, group.id());
    if (!stored) return std::nullopt;
    std::optional<ProxyGroupSettings> settings = stored->settings();
    if (!settings) throw GroupEditFailure::notAGroup();
    if (member) {
        const ProxyGroupValidationContext checks = validationContext(*scratch);
        const auto effective = settings->effectiveMembers(checks.pools);
        if (std::find(effective.begin(), effective.end(), *member) == effective.end()) throw GroupEditFailure::notAMember();
    }
    if (settings->selection == member) {
        return EditingEnvironment::PushTask::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    }
    const std::string name = stored->name();
    const std::optional<std::string> chosen = member ? std::optional<std::string>(memberName(*member, *scratch)) : std::nullopt;
    settings->selection = member;
    stored->setSettings(settings);
    stored->setUpdatedAt(environment.now());
    groupEditFinalSave(*scratch, environment);
    scratch.reset();

    groupEditRefresh(context);
    // A pin taken off returns the group to its own choice: "automatic", with no "pinned to".
    const std::string details = settings->kind == ProxyGroupKind::select ? "selected: " + chosen.value_or("first member")
                                : chosen                                 ? "pinned to: " + *chosen
                                                                         : std::string("automatic");
    environment.recordActivity(ActivityLogCategory::proxy, groupTitle(name, "Modified"), activityDetailsWithOrigin(details, origin));
    return environment.startPush(ExtensionPush::routing(), context);
}

EditingEnvironment::PushTask ProxyGroupEditingService::selectInGroup(const std::optional<OutboundReference>& member,
                                                                    const UUID& groupID, ChangeOrigin origin,
                                                                    ModelContext& context, EditingEnvironment& environment) {
    for (const ProxyGroupProfile& group : ProxyGroupProfile::fetchAll(context)) {
        if (group.id() != groupID) continue;
        if (auto push = select(member, group, origin, context, environment)) return std::move(*push);
        break;
    }
    throw std::runtime_error("the group is gone");
}

std::optional<EditingEnvironment::PushTask> ProxyGroupEditingService::remove(const ProxyGroupProfile& group, ModelContext& context,
                                                                             const Dependencies& dependencies) {
    if (!isInAStore(group)) return std::nullopt;
    auto scratch = groupEditScratch(context);
    const std::optional<ProxyGroupProfile> stored = groupIn(*scratch, group.id());
    if (!stored) return std::nullopt;
    const std::string name = stored->name();
    const ProxyUsage usage = outboundUsage(group.id(), *scratch, dependencies.discoveryFallbackProxyID);
    if (usage.isInUse()) throw GroupEditFailure::inUse(usage);

    scratch->remove(stored->object());
    groupEditFinalSave(*scratch, dependencies.environment);
    scratch.reset();

    groupEditRefresh(context);
    dependencies.environment.recordActivity(ActivityLogCategory::proxy, groupTitle(name, "Deleted"), std::nullopt);
    return dependencies.environment.startPush(ExtensionPush::routing(), context);
}

void chooseMenuBarMember(ModelContext& context, EditingEnvironment& editing, const UUID& groupID,
                         const std::optional<OutboundReference>& member) {
    (void)ProxyGroupEditingService::selectInGroup(member, groupID, ChangeOrigin::menuBar, context, editing);
}

} // namespace muvelo

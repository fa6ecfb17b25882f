/*
 * Turns the store's entities into the menu bar's plain values and carries its two edits back.
 * Reads fetch from the main context on each call and keep nothing for the next one. An edit
 * therefore finds its target by ID: updateDefault() fetches the entity again and passes a changed
 * draft to ConfigurationEditingService, and chooseMember() hands the group's ID to the function
 * given at construction.
 */
#include "app/configuration/ConfigurationMenuBarStore.h"

#include "app/configuration/ConfigurationEditingService.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/OutboundDirectory.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SubscriptionPool.h"
#include "app/store/ConfigurationSchema.h"

#include <stdexcept>

namespace muvelo {

namespace {

MenuBarStore::Configuration readConfiguration(const AppConfiguration& configuration) {
    return {configuration.id(), configuration.name(), configuration.isActive(), configuration.defaultMode(),
            configuration.defaultProxyID(), configuration.sortOrder()};
}

// A group whose settings are absent is still listed, with its ID and name but no kind, members or
// selection.
MenuBarStore::Group readGroup(const ProxyGroupProfile& profile) {
    MenuBarStore::Group group{profile.id(), profile.name(), std::nullopt, {}, std::nullopt};
    if (auto settings = profile.settings()) {
        group.kind = settings->kind;
        group.members = settings->members;
        group.selection = settings->selection;
    }
    return group;
}

} // namespace

// `chooseMember` must hold a function: it is called without a check, and an empty std::function
// throws std::bad_function_call.
ConfigurationMenuBarStore::ConfigurationMenuBarStore(std::shared_ptr<ModelContainer> container,
                                                     EditingEnvironment& editing, MemberChoice chooseMember)
    : container_(std::move(container)), editing_(editing), chooseMember_(std::move(chooseMember)) {}

std::vector<MenuBarStore::Configuration> ConfigurationMenuBarStore::configurations() {
    std::vector<Configuration> all;
    for (const AppConfiguration& configuration : AppConfiguration::fetchAll(context(), true)) {
        all.push_back(readConfiguration(configuration));
    }
    return all;
}

std::optional<MenuBarStore::Configuration> ConfigurationMenuBarStore::configuration(const UUID& id) {
    auto found = AppConfiguration::fetch(context(), id);
    if (!found) return std::nullopt;
    return readConfiguration(*found);
}

MenuBarStore::Directory ConfigurationMenuBarStore::directory() {
    const OutboundDirectory directory = OutboundDirectory::fetch(context());
    Directory read;
    for (const auto& entry : directory.proxies) read.proxies.push_back({entry.id, entry.name, entry.kind});
    for (const auto& entry : directory.groups) read.groups.push_back({entry.id, entry.name, entry.kind});
    return read;
}

MenuBarStore::Pools ConfigurationMenuBarStore::subscriptionPools() {
    Pools pools;
    for (const auto& subscription : context().fetch({ConfigurationModel::subscriptionProfile})) {
        // The lookup makes the entry, so a subscription without members is present too, with an
        // empty list.
        auto& members = pools[subscription->id()];
        for (const auto& member : SubscriptionProfile(subscription).pool().members) members.push_back({member.id, member.name});
    }
    return pools;
}

std::vector<MenuBarStore::Group> ConfigurationMenuBarStore::groups() {
    std::vector<Group> all;
    for (const ProxyGroupProfile& group : ProxyGroupProfile::fetchAll(context())) all.push_back(readGroup(group));
    return all;
}

std::optional<MenuBarStore::Group> ConfigurationMenuBarStore::group(const UUID& id) {
    for (const ProxyGroupProfile& group : ProxyGroupProfile::fetchAll(context())) {
        if (group.id() == id) return readGroup(group);
    }
    return std::nullopt;
}

// Of `group`, the ID picks the stored profile, and that profile's settings decide. The member list
// passed in is the answer when the profile is gone or has no settings.
std::vector<OutboundReference> ConfigurationMenuBarStore::effectiveMembers(const Group& group, const Pools& pools) {
    for (const ProxyGroupProfile& profile : ProxyGroupProfile::fetchAll(context())) {
        if (profile.id() != group.id) continue;
        auto settings = profile.settings();
        if (!settings) return group.members;
        SubscriptionPools subscriptionPools;
        for (const auto& [id, members] : pools) {
            // The menu bar's pool members bring an ID and a name, so the other two fields get
            // blank values. An entry is made with its first member: a subscription with two
            // members gets a list of two, one with none gets no entry.
            for (const auto& member : members) subscriptionPools[id].members.push_back({member.id, member.name, {}, false});
        }
        return settings->effectiveMembers(subscriptionPools);
    }
    return group.members;
}

std::optional<std::string> ConfigurationMenuBarStore::proxyServerAddress(const UUID& id) {
    auto proxy = ProxyServerProfile::fetch(context(), id);
    if (!proxy) return std::nullopt;
    return proxy->addressText();
}

void ConfigurationMenuBarStore::updateDefault(const Configuration& configuration, ProxyMode mode, std::optional<UUID> proxyID) {
    auto stored = AppConfiguration::fetch(context(), configuration.id);
    // The caller's value may have been read before the configuration was deleted; of that value
    // just the ID is used here.
    if (!stored) throw std::runtime_error("the configuration is gone");
    // Starts from the stored values, so what is not set below goes into the update as it was.
    // Without a `proxyID` the draft's proxy is cleared, not kept.
    ConfigurationDraft draft = ConfigurationDraft::of(*stored);
    draft.defaultMode = mode;
    draft.defaultProxyID = proxyID;
    ConfigurationEditingService::update(*stored, draft, ChangeOrigin::menuBar, context(), editing_);
}

void ConfigurationMenuBarStore::chooseMember(const UUID& groupID, const std::optional<OutboundReference>& member) {
    chooseMember_(context(), editing_, groupID, member);
}

} // namespace muvelo

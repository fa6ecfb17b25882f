/*
 * Keeps the menu's picture of the store (configurations, proxies, groups with their members, the
 * active proxy's address) and writes the menu's two edits back. refresh reads it all anew and
 * publishes it in four steps, each with its own signal. It runs after a save of a watched entity
 * and at the end of both edits, whether they succeeded or not, so an edit does not touch the
 * published lists itself. Without a store, refresh and the edits do nothing.
 */
#include "app/window/MenuBarManager.h"

#include "app/shell/AppLanguage.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/StoreDidSavePublisher.h"
#include "platform/foundation/Error.h"

#include <QPointer>

#include <algorithm>
#include <exception>

namespace muvelo {

namespace {

// The group edits' own failures, logged by their case names.
struct GroupFailure : std::exception {
    // Keeps the pointer, not a copy, so the name must outlive the exception; the throws below pass
    // string literals.
    explicit GroupFailure(const char* name) : name_(name) {}
    const char* what() const noexcept override { return name_; }
    const char* name_;
};

OutboundReference defaultTarget(const MenuBarStore::Configuration& configuration) {
    return OutboundReference::fromMode(configuration.defaultMode, configuration.defaultProxyID);
}

} // namespace

MenuBarManager::MenuBarManager(QObject* parent) : QObject(parent) {
    // A save may be delivered after this object is destroyed: the QPointer is null by then and the
    // save is passed over. Delivery on the main actor matters because refresh changes the lists
    // without a lock.
    QPointer<MenuBarManager> self(this);
    storeSaves_ = storeDidSavePublisher(
        watchedEntityNames(),
        [self] {
            if (self != nullptr) self->refresh();
        },
        MainActor::current().executor());
}

// A save that touches none of these entities causes no refresh, so an entity that refresh starts
// to read has to be added here too.
const std::set<std::string>& MenuBarManager::watchedEntityNames() {
    static const std::set<std::string> names{ConfigurationModel::appConfiguration, ConfigurationModel::proxyServerProfile,
                                             ConfigurationModel::directEntryProfile, ConfigurationModel::proxyGroupProfile,
                                             ConfigurationModel::subscriptionProfile};
    return names;
}

void MenuBarManager::refresh() {
    if (!store_) return;
    // Each part is built in a local and moved in when complete. If subscriptionPools() throws,
    // configurations_ and proxies_ are already new and announced, while groups_ and the address
    // stay as they were.
    try {
        std::vector<MenuBarStore::Configuration> stored = store_->configurations();
        // Ties keep the order the store gave: A with 1, B with 0 and C with 1 come out as B, A, C.
        std::stable_sort(stored.begin(), stored.end(),
                         [](const auto& a, const auto& b) { return a.sortOrder < b.sortOrder; });
        std::vector<MenuBarConfiguration> configurations;
        for (const auto& configuration : stored) {
            configurations.push_back({configuration.id, configuration.name, configuration.isActive, defaultTarget(configuration)});
        }
        configurations_ = std::move(configurations);
        // A directly connected slot runs here, while proxies_, groups_ and the address still come
        // from the previous refresh.
        emit configurationsChanged();

        const MenuBarStore::Directory directory = store_->directory();
        std::vector<MenuBarProxy> proxies;
        std::map<UUID, std::string> names;
        // Groups come first in the menu's list, and since emplace keeps the first name for an ID,
        // the order also decides which name would win.
        for (const auto* list : {&directory.groups, &directory.proxies}) {
            for (const MenuBarStore::Entry& entry : *list) {
                proxies.push_back({entry.id, entry.name, entry.kind});
                names.emplace(entry.id, entry.name);
            }
        }
        proxies_ = std::move(proxies);
        emit proxiesChanged();

        const MenuBarStore::Pools pools = store_->subscriptionPools();
        std::map<UUID, std::string> nodeNames;
        for (const auto& [subscription, members] : pools) {
            for (const auto& member : members) nodeNames.emplace(member.id, member.name);
        }
        std::map<UUID, MenuBarStore::Group> storedGroups;
        for (MenuBarStore::Group& group : store_->groups()) storedGroups.emplace(group.id, std::move(group));
        std::vector<MenuBarGroup> groups;
        for (const MenuBarStore::Entry& entry : directory.groups) {
            auto found = storedGroups.find(entry.id);
            // The directory gives the order and the second read the details. A group missing
            // there, or stored without a kind, is left out of groups_, though its entry stays in
            // proxies_.
            if (found == storedGroups.end() || !found->second.kind) continue;
            const MenuBarStore::Group& group = found->second;
            MenuBarGroup made{group.id, group.name, *group.kind, {}, std::nullopt};
            const std::vector<OutboundReference> effective = store_->effectiveMembers(group, pools);
            for (const OutboundReference& member : effective) {
                // The reference's own text is the fallback, for a member without an entry ID or
                // with one found in neither map. Directory names go before those of subscription
                // nodes.
                std::string name = member.text();
                if (std::optional<UUID> id = member.entryID()) {
                    if (auto named = names.find(*id); named != names.end()) {
                        name = named->second;
                    } else if (auto node = nodeNames.find(*id); node != nodeNames.end()) {
                        name = node->second;
                    }
                }
                made.members.push_back({member, name});
            }
            // A stored choice outside the effective members is shown as none: with members A and B
            // and a stored C, selection stays nullopt. The store is not changed.
            if (group.selection && std::find(effective.begin(), effective.end(), *group.selection) != effective.end()) {
                made.selection = group.selection;
            }
            groups.push_back(std::move(made));
        }
        groups_ = std::move(groups);
        emit groupsChanged();

        std::optional<std::string> address;
        auto active = std::find_if(configurations_.begin(), configurations_.end(), [](const auto& c) { return c.isActive; });
        if (active != configurations_.end()) {
            // With no active configuration, or a default without an entry ID, address stays empty
            // and clears the previous one below.
            if (std::optional<UUID> id = active->defaultTarget.entryID()) address = store_->proxyServerAddress(*id);
        }
        activeProxyAddress_ = std::move(address);
        emit activeProxyAddressChanged();
    } catch (...) {
        AppLog::data().error("MenuBarManager refresh failed: " + exceptionText(std::current_exception()));
    }
}

void MenuBarManager::setGlobalMode(ProxyMode mode, const UUID& configurationID, std::optional<UUID> proxyID) {
    if (!store_) return;
    std::optional<std::string> failure;
    std::string name;
    try {
        // Read again by ID, since the menu may be older than the store. A configuration that is
        // gone changes nothing and reports no failure; the refresh takes it off the menu.
        if (std::optional<MenuBarStore::Configuration> configuration = store_->configuration(configurationID)) {
            name = configuration->name;
            store_->updateDefault(*configuration, mode, proxyID);
        }
    } catch (...) {
        failure = exceptionText(std::current_exception());
        AppLog::data().error("MenuBarManager setGlobalMode failed: " + *failure);
    }
    // Runs before saveFailed, whose text says that the menu shows what is stored.
    refresh();
    if (failure) {
        // One arg call with both texts fills the places in a single pass, so a "%2" inside a name
        // is not taken for a place.
        emit saveFailed(AppLanguage::localizedForCurrentChoice("The default of \u201c%1\u201d was not changed: %2. The menu shows what is stored.")
                            .arg(QString::fromStdString(name), QString::fromStdString(*failure)));
    }
}

void MenuBarManager::select(std::optional<OutboundReference> member, const UUID& groupID) {
    if (!store_) return;
    std::optional<std::string> failure;
    std::string name;
    try {
        std::optional<MenuBarStore::Group> group = store_->group(groupID);
        if (group) {
            name = group->name;
            if (!group->kind) throw GroupFailure("notAGroup");
            // An empty member clears the choice and needs no membership check.
            if (member) {
                const std::vector<OutboundReference> effective = store_->effectiveMembers(*group, store_->subscriptionPools());
                if (std::find(effective.begin(), effective.end(), *member) == effective.end()) throw GroupFailure("notAMember");
            }
            // Picking the stored choice again writes nothing: with A stored, A is skipped, while B
            // or an empty member goes to the store.
            if (member != group->selection) store_->chooseMember(groupID, member);
        }
    } catch (const GroupFailure& stale) {
        // The menu offered what the store no longer holds: the rebuild below shows what it does.
        AppLog::data().error(std::string("MenuBarManager select failed: ") + stale.what());
    } catch (...) {
        // Only this branch sets failure, so a store error reaches saveFailed, while a stale offer
        // ends with the log line and the refresh.
        failure = exceptionText(std::current_exception());
        AppLog::data().error("MenuBarManager select failed: " + *failure);
    }
    refresh();
    if (failure) {
        emit saveFailed(AppLanguage::localizedForCurrentChoice("The choice in \u201c%1\u201d was not saved: %2. The menu shows what is stored.")
                            .arg(QString::fromStdString(name), QString::fromStdString(*failure)));
    }
}

} // namespace muvelo

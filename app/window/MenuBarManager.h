#pragma once

// The model behind the menu-bar menu: the configurations with their default action, the outbounds a
// default can point to, the policy groups with their members and pin, and the active default proxy's
// address, all rebuilt from the configuration store; and the menu's two edits, a configuration's default
// action and a group's pinned member, made through the same editing services as the main window and
// recorded as coming from the menu bar. A read that fails is logged ("data"); an edit that fails is
// logged and told (saveFailed), and the menu then shows what is stored. Main actor only.

#include "app/window/OutboundSections.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/NotificationCenter.h"
#include "shared/model/OutboundReference.h"
#include "shared/model/ProxyGroupDTO.h"
#include "shared/model/ProxyMode.h"

#include <QObject>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace muvelo {


struct MenuBarConfiguration {
    UUID id;
    std::string name;
    bool isActive = false;
    OutboundReference defaultTarget;
    friend bool operator==(const MenuBarConfiguration&, const MenuBarConfiguration&) = default;
};

struct MenuBarProxy {
    UUID id;
    std::string name;
    ProxyEntryKind kind;
    friend bool operator==(const MenuBarProxy&, const MenuBarProxy&) = default;
};

struct MenuBarGroup {
    struct Member {
        OutboundReference member;
        std::string name;
        // "DIRECT", "REJECT" or the UUID's upper-case text.
        std::string id() const { return member.text(); }
        friend bool operator==(const Member&, const Member&) = default;
    };
    UUID id;
    std::string name;
    ProxyGroupKind kind = ProxyGroupKind::select;
    std::vector<Member> members;
    std::optional<OutboundReference> selection;
    friend bool operator==(const MenuBarGroup&, const MenuBarGroup&) = default;
};

// What the model reads of the configuration store and the editing services it writes through. Reads and
// writes throw their error (its text is logged).
class MenuBarStore {
public:
    struct Configuration {
        UUID id;
        std::string name;
        bool isActive = false;
        ProxyMode defaultMode = ProxyMode::direct;
        std::optional<UUID> defaultProxyID;
        long long sortOrder = 0;
    };
    struct Entry {
        UUID id;
        std::string name;
        ProxyEntryKind kind;
    };
    // The outbound directory's lists, each in its order.
    struct Directory {
        std::vector<Entry> proxies; // proxy servers and direct entries
        std::vector<Entry> groups;
    };
    struct PoolMember {
        UUID id;
        std::string name;
    };
    using Pools = std::map<UUID, std::vector<PoolMember>>;
    struct Group {
        UUID id;
        std::string name;
        // Absent when the stored kind is missing or unknown.
        std::optional<ProxyGroupKind> kind;
        std::vector<OutboundReference> members;
        std::optional<OutboundReference> selection;
    };

    virtual ~MenuBarStore() = default;
    virtual std::vector<Configuration> configurations() = 0;
    virtual std::optional<Configuration> configuration(const UUID& id) = 0;
    virtual Directory directory() = 0;
    virtual Pools subscriptionPools() = 0;
    virtual std::vector<Group> groups() = 0;
    virtual std::optional<Group> group(const UUID& id) = 0;
    // The stored members, then the members its subscription sources contribute from `pools`.
    virtual std::vector<OutboundReference> effectiveMembers(const Group& group, const Pools& pools) = 0;
    // A proxy server's "host:port" (no brackets around an IPv6 host); none for anything else.
    virtual std::optional<std::string> proxyServerAddress(const UUID& id) = 0;
    // The configuration editing service's update of the default action, as an edit from the menu bar
    // (it validates, saves, records and pushes).
    virtual void updateDefault(const Configuration& configuration, ProxyMode mode, std::optional<UUID> proxyID) = 0;
    // The group editing service's choice of `member`, as an edit from the menu bar: it validates, saves
    // in a context of its own (edits pending elsewhere are neither saved nor rolled back), records and
    // pushes without waiting. Throws when refused.
    virtual void chooseMember(const UUID& groupID, const std::optional<OutboundReference>& member) = 0;
};

class MenuBarManager : public QObject {
    Q_OBJECT
public:
    // Refreshes after every save of the configuration store that touches one of the watched models.
    explicit MenuBarManager(QObject* parent = nullptr);

    // The five models the menu shows: configurations, proxy servers, direct entries, policy groups and
    // subscriptions.
    static const std::set<std::string>& watchedEntityNames();

    const std::vector<MenuBarConfiguration>& configurations() const noexcept { return configurations_; }
    const std::vector<MenuBarProxy>& proxies() const noexcept { return proxies_; }
    const std::vector<MenuBarGroup>& groups() const noexcept { return groups_; }
    const std::optional<std::string>& activeProxyAddress() const noexcept { return activeProxyAddress_; }

    // Set once by the app when the configuration store is open; until then every operation does nothing.
    void setStore(std::shared_ptr<MenuBarStore> store) { store_ = std::move(store); }
    bool hasStore() const noexcept { return store_ != nullptr; }

    void refresh();
    void setGlobalMode(ProxyMode mode, const UUID& configurationID, std::optional<UUID> proxyID);
    // With no member the group returns to choosing for itself.
    void select(std::optional<OutboundReference> member, const UUID& groupID);

signals:
    void configurationsChanged();
    void proxiesChanged();
    void groupsChanged();
    void activeProxyAddressChanged();
    // An edit of the menu's was not saved: why, in the interface language, for the user.
    void saveFailed(const QString& message);

private:
    platform::runtime::NotificationCenter::Observation storeSaves_;
    std::shared_ptr<MenuBarStore> store_;
    std::vector<MenuBarConfiguration> configurations_;
    std::vector<MenuBarProxy> proxies_;
    std::vector<MenuBarGroup> groups_;
    std::optional<std::string> activeProxyAddress_;
};

} // namespace muvelo

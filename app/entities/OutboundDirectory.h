#pragma once

// The catalogue of every outbound a rule, a group or a configuration's default can point to: the proxy
// servers and direct entries, the policy groups, the subscriptions and their nodes, each list in the
// outbound order; and the app-wide holder the views read it from, which follows the configuration
// store's saves once it is attached to the store.

// moc reads only the class; the types behind it stay out of its way.
#ifndef Q_MOC_RUN
#include "app/store/ModelContainer.h"
#include "app/window/OutboundSections.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/store/ModelContext.h"
#include "platform/store/ModelObject.h"
#include "platform/store/StoreDidSave.h"
#include "shared/model/OutboundReference.h"
#endif

#include <QObject>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace muvelo {

struct OutboundDirectory {
    struct Entry {
        UUID id;
        std::string name; // as stored, not trimmed
        ProxyEntryKind kind;
        bool isEnabled = true;
        std::optional<std::int64_t> sortOrder;
        std::vector<OutboundReference> members; // a group's, in stored order
        std::vector<UUID> sourceIDs;            // a group's subscriptions whose nodes join it
        std::optional<UUID> frontProxyID;       // a proxy server's
        friend bool operator==(const Entry&, const Entry&) = default;

        // The members that name an outbound, in member order.
        std::vector<UUID> memberEntryIDs() const;
        // An entry with only its identity (samples and tests).
        static Entry named(UUID id, std::string name, ProxyEntryKind kind) {
            Entry entry;
            entry.id = id;
            entry.name = std::move(name);
            entry.kind = std::move(kind);
            return entry;
        }
    };
    // A proxy a subscription provides.
    struct Node {
        UUID id;
        std::string name;
        UUID subscriptionID;
        std::string subscriptionName;
        friend bool operator==(const Node&, const Node&) = default;
    };
    // What a subscription's current pool holds, in pool order. The pools live above this folder; the
    // app hands their reader to whoever builds a directory with nodes.
    class SubscriptionMembers {
    public:
        struct Member {
            UUID id;
            std::string name;
        };
        virtual ~SubscriptionMembers() = default;
        virtual std::vector<Member> members(const platform::store::ModelObject& subscription) const = 0;
    };

    std::vector<Entry> proxies; // proxy servers and direct entries
    std::vector<Entry> groups;
    std::vector<Entry> subscriptions;
    std::map<UUID, Node> nodes;

    bool isEmpty() const noexcept { return proxies.empty() && groups.empty() && subscriptions.empty(); }

    // Reads every proxy, direct entry, group and subscription (in that order; the first failing read
    // throws and nothing is built). Without `pools` the directory holds no nodes.
    static OutboundDirectory fetch(platform::store::ModelContext& context, const SubscriptionMembers* pools = nullptr);
    // Builds from records already read; every record is listed, enabled or not.
    using Records = std::vector<std::shared_ptr<platform::store::ModelObject>>;
    static OutboundDirectory make(const Records& proxies, const Records& directEntries, const Records& groups,
                                  const Records& subscriptions, const SubscriptionMembers* pools = nullptr);
    // This directory with the entries of `changed` ids replaced by those the records hold (the records
    // those ids have now; an id without one goes), in the same order a whole build gives. The nodes
    // are built again from `subscriptions`, every subscription record.
    OutboundDirectory remade(const std::set<UUID>& changed, const Records& proxies, const Records& directEntries,
                             const Records& groups, const Records& changedSubscriptions, const Records& subscriptions,
                             const SubscriptionMembers* pools = nullptr) const;
    // The name of the proxy, direct entry, group or subscription node with this id.
    static std::optional<std::string> nameForID(const UUID& id, const OutboundDirectory& directory);

    // A proxy or direct entry with this id, else a group; subscriptions and nodes are not searched.
    const Entry* entryWithID(const UUID& id) const;
    const Entry* subscriptionWithID(const UUID& id) const;
    // An entry's or subscription's name, or a node's as "subscription › node".
    std::optional<std::string> displayName(const UUID& id) const;
    // The first group, then proxy or direct entry, other than `excluding` whose stored name trimmed of
    // spaces and tabs is exactly `name`.
    const Entry* entryNamed(const std::string& name, const std::optional<UUID>& excluding = std::nullopt) const;
    const Entry* subscriptionNamed(const std::string& name, const std::optional<UUID>& excluding = std::nullopt) const;
    // Whether the reference leads to direct, on its own or through enabled groups (nested ones too).
    bool reachesDirect(const OutboundReference& reference) const;

    friend bool operator==(const OutboundDirectory&, const OutboundDirectory&) = default;
};

class OutboundDirectorySource : public QObject {
    Q_OBJECT
public:
    explicit OutboundDirectorySource(QObject* parent = nullptr) : QObject(parent) {}

    const OutboundDirectory& directory() const noexcept { return directory_; }
    // Replaces the directory (announced only when it differs).
    void setDirectory(OutboundDirectory directory);
    // Reads the directory from the store's main context now and again after every save of the
    // configuration's models; the store is kept while attached.
    void attach(std::shared_ptr<ModelContainer> container);
    // Lets the store go and stops following its saves; the last directory stays.
    void detach();
    // Reads it again from the attached context; a failed read keeps the last directory.
    void reload();
    // After a save: reads again only the proxies, direct entries, groups and subscriptions it names,
    // and builds the directory from the records kept; a save without its details reads everything.
    void follow(const platform::store::StoreDidSave* saved);
    // The proxy server and direct entry records the last read found, by id (the first of an id wins):
    // the proxies page lists them without reading them again. None for an id not read.
    std::shared_ptr<platform::store::ModelObject> serverRecord(const UUID& id) const;
    std::shared_ptr<platform::store::ModelObject> directRecord(const UUID& id) const;
    bool hasProxyRecords() const noexcept { return !servers_.empty() || !directs_.empty(); }
    // Whether it follows a store now.
    bool isAttached() const noexcept { return container_ != nullptr; }

    // Where the nodes of the subscriptions come from; none builds directories without nodes.
    void setSubscriptionMembers(std::shared_ptr<const OutboundDirectory::SubscriptionMembers> pools);

    // One record's new position, as a list that the user reordered writes it.
    struct Position {
        std::shared_ptr<platform::store::ModelObject> record;
        std::int64_t sortOrder;
    };
    // Writes every position into its record and saves `context`; then reads the directory again. A
    // failed save is logged ("Failed to save <label> order: ...") and puts back only the positions it
    // wrote: the context's other unsaved changes stay as they were. Why it failed, when it did.
    std::optional<std::string> saveOrder(platform::store::ModelContext& context, const std::string& label,
                                         const std::vector<Position>& positions);

signals:
    void directoryChanged();

private:
    OutboundDirectory directory_;
    std::shared_ptr<ModelContainer> container_;
    std::shared_ptr<const OutboundDirectory::SubscriptionMembers> pools_;
    std::map<UUID, std::shared_ptr<platform::store::ModelObject>> servers_;
    std::map<UUID, std::shared_ptr<platform::store::ModelObject>> directs_;
    std::map<UUID, std::shared_ptr<platform::store::ModelObject>> groups_;
    std::map<UUID, std::shared_ptr<platform::store::ModelObject>> subscriptions_;
    platform::runtime::NotificationCenter::Observation saves_;
};

} // namespace muvelo

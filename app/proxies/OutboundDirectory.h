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
#endif

#include <QObject>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct OutboundDirectory {
    struct Entry {
        UUID id;
        std::string name;
        ProxyEntryKind kind;
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    // A proxy a subscription provides.
    struct Node {
        UUID id;
        std::string name;
        UUID subscriptionID;
        std::string subscriptionName;
        friend bool operator==(const Node&, const Node&) = default;
    };
    std::vector<Entry> proxies; // proxy servers and direct entries
    std::vector<Entry> groups;
    std::vector<Entry> subscriptions;
    // Least version: empty until subscriptions have their pools of nodes.
    std::map<UUID, Node> nodes;

    bool isEmpty() const noexcept { return proxies.empty() && groups.empty() && subscriptions.empty(); }

    // Reads every proxy, direct entry, group and subscription; throws the store's error.
    static OutboundDirectory fetch(platform::store::ModelContext& context);
    // The name of the proxy, direct entry, group or subscription node with this id.
    static std::optional<std::string> nameForID(const UUID& id, const OutboundDirectory& directory);

    friend bool operator==(const OutboundDirectory&, const OutboundDirectory&) = default;
};

class OutboundDirectorySource : public QObject {
    Q_OBJECT
public:
    static OutboundDirectorySource& shared();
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

signals:
    void directoryChanged();

private:
    OutboundDirectory directory_;
    std::shared_ptr<ModelContainer> container_;
    platform::runtime::NotificationCenter::Observation saves_;
};

} // namespace muvelo

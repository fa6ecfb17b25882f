#pragma once

// The catalogue of every outbound a rule, a configuration's default or a group member can point to:
// the proxy servers and direct entries, the policy groups, the subscriptions and their nodes, each
// list in the outbound order, and the app-wide source that keeps it current as the store saves.

// moc reads only the class; the types behind it stay out of its way.
#ifndef Q_MOC_RUN
#include "app/store/OutboundOrder.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/store/ModelContext.h"
#endif

#include <QObject>

#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct ProxyEntryKind {
    enum Case { unrecognized, proxy, direct, group, subscription };
    Case kind = proxy;
    std::string unrecognizedText; // unrecognized: the stored text

    friend bool operator==(const ProxyEntryKind&, const ProxyEntryKind&) = default;
};

struct OutboundDirectory {
    struct Entry {
        UUID id;
        std::string name;
        ProxyEntryKind kind;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // Proxy servers and direct entries in one list.
    std::vector<Entry> proxies;
    std::vector<Entry> groups;
    std::vector<Entry> subscriptions;
    // The subscriptions' nodes, in pool order. Least version: empty until subscriptions have pools.
    std::vector<Entry> nodes;

    // Reads every proxy, direct entry, group and subscription; throws the store's error.
    static OutboundDirectory fetch(platform::store::ModelContext& context);
    // The name of the proxy, direct entry, group or subscription node with this id.
    static std::optional<std::string> nameForID(const UUID& id, const OutboundDirectory& directory);

    friend bool operator==(const OutboundDirectory&, const OutboundDirectory&) = default;
};

// The directory of the main context of the configuration store, read again after every save that
// touches the configuration's models. Main actor only.
class OutboundDirectorySource : public QObject {
    Q_OBJECT
public:
    explicit OutboundDirectorySource(platform::store::ModelContext& context, QObject* parent = nullptr);

    const OutboundDirectory& directory() const noexcept { return directory_; }
    // Reads it now; a failed read keeps the last directory.
    void reload();

signals:
    void directoryChanged();

private:
    platform::store::ModelContext& context_;
    OutboundDirectory directory_;
    platform::runtime::NotificationCenter::Observation saves_;
};

} // namespace muvelo

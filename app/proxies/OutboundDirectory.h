#pragma once

// The catalogue of every outbound a rule, a group or a configuration's default can point to, and the
// app-wide holder the views read it from.
// Least version: the proxy list's issue fetches it from the configuration store (and refetches on its
// saves); until then the directory is empty.

#include "app/window/OutboundSections.h"
#include "platform/foundation/UUID.h"

#include <QObject>

#include <map>
#include <string>
#include <vector>

namespace muvelo {

struct OutboundDirectory {
    struct Entry {
        UUID id;
        std::string name;
        ProxyEntryKind kind;
    };
    // A proxy a subscription provides.
    struct Node {
        UUID id;
        std::string name;
        UUID subscriptionID;
        std::string subscriptionName;
    };
    std::vector<Entry> proxies; // proxy servers and direct entries
    std::vector<Entry> groups;
    std::vector<Entry> subscriptions;
    std::map<UUID, Node> nodes;

    bool isEmpty() const noexcept { return proxies.empty() && groups.empty() && subscriptions.empty(); }
};

class OutboundDirectorySource : public QObject {
    Q_OBJECT
public:
    static OutboundDirectorySource& shared();

    const OutboundDirectory& directory() const noexcept { return directory_; }
    void setDirectory(OutboundDirectory directory);

signals:
    void directoryChanged();

private:
    OutboundDirectory directory_;
};

} // namespace muvelo

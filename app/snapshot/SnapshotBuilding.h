#pragma once

// The snapshot of what the configuration store holds: every proxy server, direct entry, policy group
// and subscription in one list, then the configurations and the rules, each list in ascending order of
// the identifiers' text, so an unchanged store gives the same document. It only reads: no keychain, no
// file; the secrets the store holds come along in clear, and `passwordInKeychain` tells of those it
// does not, a password or link sealed in the store that does not open now among them.

#include "app/snapshot/ConfigSnapshot.h"
#include "app/snapshot/SnapshotSealing.h"

#include "platform/store/ModelContext.h"

#include <string>

namespace muvelo {

class AppConfiguration;
class AppRule;
class DirectEntryProfile;
class ProxyGroupProfile;
class ProxyServerProfile;
class SubscriptionProfile;

struct SnapshotBuilding {
    // Throws the failure of the first fetch that fails, and then returns nothing. `now` is exportedAt.
    static ConfigSnapshot makeSnapshot(platform::store::ModelContext& context, const std::string& appVersion, Date now);

    static ConfigSnapshot::Proxy fromServer(const ProxyServerProfile& server);
    static ConfigSnapshot::Proxy fromDirectEntry(const DirectEntryProfile& entry);
    static ConfigSnapshot::Proxy fromGroup(const ProxyGroupProfile& group);
    static ConfigSnapshot::Proxy fromSubscription(const SubscriptionProfile& subscription);
    static ConfigSnapshot::Configuration fromConfiguration(const AppConfiguration& configuration);
    static ConfigSnapshot::Rule fromRule(const AppRule& rule);

    // The secrets the store holds sealed that do not open now (its key is not available), which a
    // snapshot of it therefore lacks: by entry and snapshot field, with that reason.
    static std::vector<SnapshotSealing::NotCarried> lockedSecrets(platform::store::ModelContext& context);

    // `text` cut at every ",", empty pieces dropped, the others kept exactly (spaces too).
    static std::vector<std::string> cutList(const std::string& text);
};

} // namespace muvelo

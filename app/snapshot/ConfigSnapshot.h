#pragma once

// The JSON document of the whole configuration: every outbound entry (proxy servers, direct entries,
// policy groups and subscriptions in one list, told apart by "entryKind"), every configuration and
// every per-app rule. It is the one format of "config-snapshot.json", of the archive's automatic
// backups and of a backup document's configuration. In memory it carries the secrets the store holds,
// in clear; the automatic files keep them sealed (SnapshotSealing), the exported document in clear, and
// every file it is written to is private to the user.

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "shared/model/ProxySettings.h"
#include "shared/model/ProxyType.h"
#include "shared/model/AppType.h"
#include "app/store/HostListMigration.h"
#include "platform/store/ModelContext.h"
#include "shared/filters/FilterLanguage.h"
#include "shared/options/AnyTLSOptions.h"
#include "shared/options/HTTP2ProxyOptions.h"
#include "shared/options/Hysteria2Options.h"
#include "shared/options/MASQUEOptions.h"
#include "shared/options/OutboundInterface.h"
#include "shared/options/ProxyStreamOptions.h"
#include "shared/options/ProxyTLSOptions.h"
#include "shared/options/SSHOptions.h"
#include "shared/options/ShadowsocksOptions.h"
#include "shared/options/TUICOptions.h"
#include "shared/options/VLESSOptions.h"
#include "shared/options/VMessOptions.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

class AppConfiguration;
class AppRule;
class DirectEntryProfile;
class ProxyGroupProfile;
class ProxyServerProfile;

namespace platform::store {
class ValueSealer;
}

struct ConfigSnapshot {
    // The file is read whole up to this size; a larger one is no snapshot of ours.
    static constexpr std::size_t maximumFileSize = 64u << 20;

    struct Proxy {
        struct Group {
            std::string kind;
            std::vector<std::string> members; // OutboundReference texts, in order
            std::optional<std::string> selection;
            std::optional<std::string> testURL;
            std::optional<std::int64_t> intervalSeconds;
            std::optional<std::int64_t> toleranceMilliseconds;
            std::optional<std::int64_t> timeoutMilliseconds;
            std::optional<std::string> balanceStrategy;
            std::optional<bool> notifiesOnChange;
            std::optional<std::vector<std::string>> sources;
            std::optional<std::string> nodeFilter;
            std::optional<std::string> nodeExcludeFilter;
            friend bool operator==(const Group&, const Group&) = default;
        };
        struct Subscription {
            std::optional<std::int64_t> intervalHours;
            std::optional<std::string> includeFilter;
            std::optional<std::string> excludeFilter;
            std::optional<std::string> namePrefix;
            std::optional<std::string> udp;
            std::optional<std::string> userAgent;
            std::optional<std::string> selection; // read, never written by this program's builder
            std::optional<std::string> link;
            friend bool operator==(const Subscription&, const Subscription&) = default;
        };

        UUID id;
        std::string name;
        ProxyType type = ProxyType::socks5;
        std::string host;
        std::int64_t port = 0;
        std::optional<std::string> username;
        bool passwordInKeychain = false;
        std::optional<std::string> password;
        bool isEnabled = true;
        std::optional<SupportedProtocols> supportedProtocols;
        std::optional<ProxyFailureBehavior> failureBehavior;
        std::optional<bool> canReachPrivateNetwork;
        std::optional<std::string> privateNetworkRoutes;
        std::optional<OutboundInterface> outboundInterface;
        std::optional<std::string> entryKind; // none for a proxy server; "direct", "group", "subscription"
        std::optional<bool> dnsFollowsInterface;
        std::optional<ProxyTLSOptions> tls;
        std::optional<ShadowsocksOptions> shadowsocks;
        std::optional<VMessOptions> vmess;
        std::optional<ProxyStreamOptions> stream;
        std::optional<std::string> packetEncoding;
        std::optional<Hysteria2Options> hysteria2;
        std::optional<TUICOptions> tuic;
        std::optional<VLESSOptions> vless;
        std::optional<AnyTLSOptions> anytls;
        std::optional<HTTP2ProxyOptions> http2;
        std::optional<MASQUEOptions> masque;
        std::optional<SSHOptions> ssh;
        std::optional<UUID> frontProxyID;
        std::optional<Group> group;
        std::optional<Subscription> subscription;
        std::optional<std::int64_t> sortOrder;
        Date createdAt;
        Date updatedAt;
        friend bool operator==(const Proxy&, const Proxy&) = default;
    };

    struct Configuration {
        UUID id;
        std::string name;
        std::string icon;
        bool isActive = false;
        std::optional<std::string> triggerSSIDs;
        std::optional<bool> switchesOnOtherWiFi;
        std::string defaultMode; // a ProxyMode text, not checked on reading
        std::optional<UUID> defaultProxyID;
        std::optional<ProxySettings> proxySettings;
        std::int64_t sortOrder = 0;
        Date createdAt;
        Date updatedAt;
        friend bool operator==(const Configuration&, const Configuration&) = default;
    };

    struct Rule {
        UUID id;
        std::string bundleID;
        std::string appName;
        std::optional<std::string> customName;
        bool isEnabled = true;
        std::string proxyMode; // a ProxyMode text, not checked on reading
        std::optional<std::string> appPath;
        std::optional<UUID> targetProxyID;
        std::optional<UUID> parentRuleID;
        std::optional<UUID> configurationID;
        AppType appType = AppType::app;
        bool childrenInherit = false;
        std::optional<bool> spawnedProcessesInherit;
        std::optional<bool> killSwitch;
        std::optional<std::string> targetHosts;
        std::optional<std::string> targetPorts;
        std::optional<std::int64_t> sortOrder;
        Date createdAt;
        friend bool operator==(const Rule&, const Rule&) = default;
    };

    std::string schemaVersion = "1.0";
    Date exportedAt;
    std::string appVersion;
    std::vector<Proxy> proxies;
    std::vector<Configuration> configurations;
    std::vector<Rule> rules;

    friend bool operator==(const ConfigSnapshot&, const ConfigSnapshot&) = default;

    // No proxies, no rules and at most one configuration: what a fresh or wiped store gives.
    bool isEmpty() const { return proxies.empty() && rules.empty() && configurations.size() <= 1; }

    // The shared encoding: pretty-printed, keys in byte order, "/" as it is, dates to the second in UTC.
    // The same value always gives the same bytes. Throws json::EncodingError for a non-finite number.
    static std::string encode(const ConfigSnapshot& snapshot);
    // The encoding of a copy whose exportedAt is 1 January of year 1: equal fingerprints mean the same
    // configuration, whenever each was taken.
    static std::string fingerprint(const ConfigSnapshot& snapshot);
    // Both of the above from one encoding of the snapshot, for a writer that needs the two.
    struct Encoded {
        std::string bytes;
        std::string fingerprint;
    };
    static Encoded encodeWithFingerprint(const ConfigSnapshot& snapshot);
    // The whole document or a json::DecodingError for its first fault; nothing is skipped to save the rest.
    // Sealed secrets are opened with `sealer`; those that do not open (or with no sealer) are not carried.
    static ConfigSnapshot decodeOrThrow(std::string_view text, platform::store::ValueSealer* sealer = nullptr);
    // decodeOrThrow, none for any fault.
    static std::optional<ConfigSnapshot> decode(std::string_view text, platform::store::ValueSealer* sealer = nullptr);
    // The file at `path`, or none when it cannot be read, is larger than maximumFileSize or does not decode.
    static std::optional<ConfigSnapshot> read(const std::string& path, platform::store::ValueSealer* sealer = nullptr);
};

// The earliest date a snapshot can hold, the fingerprint's stand-in for exportedAt.
Date snapshotDistantPast();
// "yyyy-MM-ddTHH:mm:ssZ" in UTC, four-digit years from 0001; the fraction of a second is dropped.
std::string snapshotDateText(Date date);
// That form exactly, fixed-width digits and a real calendar day; none for anything else.
std::optional<Date> snapshotDateFromText(std::string_view text);

void to_json(nlohmann::json& json, const ConfigSnapshot::Proxy::Group& value);
void from_json(const nlohmann::json& json, ConfigSnapshot::Proxy::Group& value);
void to_json(nlohmann::json& json, const ConfigSnapshot::Proxy::Subscription& value);
void from_json(const nlohmann::json& json, ConfigSnapshot::Proxy::Subscription& value);
void to_json(nlohmann::json& json, const ConfigSnapshot::Proxy& value);
void from_json(const nlohmann::json& json, ConfigSnapshot::Proxy& value);
void to_json(nlohmann::json& json, const ConfigSnapshot::Configuration& value);
void from_json(const nlohmann::json& json, ConfigSnapshot::Configuration& value);
void to_json(nlohmann::json& json, const ConfigSnapshot::Rule& value);
void from_json(const nlohmann::json& json, ConfigSnapshot::Rule& value);
void to_json(nlohmann::json& json, const ConfigSnapshot& value);
void from_json(const nlohmann::json& json, ConfigSnapshot& value);

// Writes a snapshot into the configuration store, keeping identifiers: restoreReplacing makes the store
// hold exactly the snapshot (the backup import), restoreMissing only adds what the store lacks (the
// recovery). Either saves once at the end and, on any failure, rolls the context back and rethrows.
struct ConfigRestoreService {
    struct RuleFilterIssue {
        std::string ruleName;
        std::string message; // in English
        UUID ruleID;
        std::optional<HostPortMatcherError> failure;
    };
    struct SameAppRules {
        std::string applies;
        std::string leftOut;
        friend bool operator==(const SameAppRules&, const SameAppRules&) = default;
    };
    struct Restored {
        int proxies = 0;
        int configurations = 0;
        int rules = 0;
        std::vector<RuleFilterIssue> ruleFilterIssues;
        int notRestored = 0; // entries of a kind this build does not know
    };
    struct Replaced {
        std::set<UUID> removedProxyServers;
        std::set<UUID> removedSubscriptions;
        int notRestored = 0;
        std::vector<RuleFilterIssue> ruleFilterIssues;
        std::vector<SameAppRules> sameAppRules;
    };

    // Whether the recovery offer can apply a snapshot: only into an open store, with somewhere to keep
    // the host lists the restore moves out of older rules, so that no offer could only fail.
    static bool canRestore(const platform::store::ModelContext* context, const HostListMigration::Environment* hostLists) noexcept {
        return context != nullptr && hostLists != nullptr;
    }

    static Replaced restoreReplacing(const ConfigSnapshot& snapshot, platform::store::ModelContext& context,
                                     HostListMigration::Environment& hostLists);
    static Restored restoreMissing(const ConfigSnapshot& snapshot, platform::store::ModelContext& context,
                                   HostListMigration::Environment& hostLists);
    // The lowest sortOrder (then identifier text) of the active configurations, else of all; none
    // without configurations.
    static std::optional<UUID> activeConfigurationID(const ConfigSnapshot& snapshot);

    // The entry-level half: build a model from an entry (inserted into `context`) or write an entry
    // onto a stored one. A secret the entry lacks never erases one the model holds.
    static void applyProxy(const ConfigSnapshot::Proxy& entry, const ProxyServerProfile& model);
    static void applyDirectEntry(const ConfigSnapshot::Proxy& entry, const DirectEntryProfile& model);
    static void applyGroup(const ConfigSnapshot::Proxy& entry, const ProxyGroupProfile& model);
    static void applySubscription(const ConfigSnapshot::Proxy& entry, platform::store::ModelObject& model);
    static void applyConfiguration(const ConfigSnapshot::Configuration& entry, const AppConfiguration& model);
    static void applyRule(const ConfigSnapshot::Rule& entry, const AppRule& model);
    static ProxyServerProfile makeProxyServer(const ConfigSnapshot::Proxy& entry, platform::store::ModelContext& context);
    static DirectEntryProfile makeDirectEntry(const ConfigSnapshot::Proxy& entry, platform::store::ModelContext& context);
    static ProxyGroupProfile makeGroup(const ConfigSnapshot::Proxy& entry, platform::store::ModelContext& context);
    static std::shared_ptr<platform::store::ModelObject> makeSubscription(const ConfigSnapshot::Proxy& entry,
                                                                          platform::store::ModelContext& context);
    static AppConfiguration makeConfiguration(const ConfigSnapshot::Configuration& entry, platform::store::ModelContext& context);
    static AppRule makeRule(const ConfigSnapshot::Rule& entry, platform::store::ModelContext& context);

    // Of the configurations ordered by sortOrder and identifier text, only the first that switches on
    // every other Wi-Fi network keeps that flag.
    static void normalizeOtherWiFiFallback(const std::vector<AppConfiguration>& configurations);
};

} // namespace muvelo

#pragma once

// The backup service's surroundings for tests: a secret store by identifier, recorded deletions,
// activity and pushes, and preferences that only remember what they were given.

#include "app/backup/ConfigBackupService.h"
#include "app/entities/ProxyServerProfile.h"

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace muvelo::backuptest {

using platform::store::ModelContext;

struct QuietServiceHostLists final : HostListMigration::Environment {
    ProxySettings loadSettings() override { return ProxySettings::defaultSettings(); }
    void saveSettings(const ProxySettings&) override {}
    void record(const HostListMigration::Notice&) override {}
};

inline UUID serviceID(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-0000-0000-0000-000000000000", n);
    return *UUID::fromString(text);
}

struct FakePreferences final : BackupPreferencesStore {
    ConfigBackup::Preferences current;
    std::vector<ConfigBackup::Preferences> applied;
    asio::awaitable<ConfigBackup::Preferences> currentPreferences() override { co_return current; }
    asio::awaitable<void> apply(ConfigBackup::Preferences p) override {
        applied.push_back(p);
        co_return;
    }
};

// A secret store by identifier; an identifier in `refused` answers unreadable (and throws on a read).
struct FakeSurroundings final : ConfigBackupDependencies {
    std::map<UUID, std::string> keychain, subscriptionLinks;
    std::set<UUID> refused;
    std::vector<UUID> deleted, deletedSubscriptions;
    std::vector<std::pair<std::string, std::string>> activity;
    std::optional<std::string> folder;
    FakePreferences prefs;
    QuietServiceHostLists hostListsValue;
    std::string homeFolder = "/usr";
    Date clock = Date::fromTimeIntervalSince1970(1'767'000'000);
    int pushes = 0, refreshes = 0, moves = 0;
    bool pushFails = false;
    // The push itself, where a test has an extension to push to.
    std::function<asio::awaitable<void>(ModelContext&)> adopt;
    bool presenceThrowsAfterRestore = false;
    int restoreMarker = 0; // presence calls answered so far
    std::vector<std::string> order;

    KeychainPasswordPresence presenceOf(const std::map<UUID, std::string>& items, const UUID& id) {
        if (refused.contains(id)) return KeychainPasswordPresence::unreadable;
        return items.contains(id) ? KeychainPasswordPresence::present : KeychainPasswordPresence::absent;
    }
    KeychainPasswordPresence passwordPresence(const UUID& id) override {
        if (presenceThrowsAfterRestore) throw std::runtime_error("the secret store went away");
        return presenceOf(keychain, id);
    }
    KeychainPasswordPresence subscriptionLinkPresence(const UUID& id) override {
        if (presenceThrowsAfterRestore) throw std::runtime_error("the secret store went away");
        return presenceOf(subscriptionLinks, id);
    }
    void savePassword(const std::string& password, const ProxyServerProfile& proxy) override {
        if (password == "refuse") throw std::runtime_error("no");
        proxy.setPassword(password);
        proxy.setPasswordKeychainMigrated(false);
    }
    void deletePassword(const UUID& id) override {
        order.push_back("delete");
        deleted.push_back(id);
        keychain.erase(id);
    }
    void deleteSubscriptionSecrets(const UUID& id) override {
        deletedSubscriptions.push_back(id);
        subscriptionLinks.erase(id);
    }
    BackupPreferencesStore& preferences() override { return prefs; }
    std::optional<std::string> previousConfigurationDirectory() override { return folder; }
    asio::awaitable<void> adoptConfiguration(ModelContext& context) override {
        order.push_back("push");
        ++pushes;
        if (pushFails) throw std::runtime_error("the extension is not running");
        if (adopt) co_await adopt(context);
    }
    void recordActivity(const std::string& title, const std::string& details) override { activity.emplace_back(title, details); }
    std::string home() override { return homeFolder; }
    std::string appVersion() override { return "3.1"; }
    Date now() override { return clock; }
    void updateSubscriptions(ModelContext&) override { ++refreshes; }
    void moveStoredSecrets(ModelContext&) override { ++moves; }
    std::optional<std::string> keychainPassword(const UUID& id) override {
        if (refused.contains(id)) throw std::runtime_error("locked");
        auto found = keychain.find(id);
        return found == keychain.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<std::string> keychainSubscriptionLink(const UUID& id) override {
        if (refused.contains(id)) throw std::runtime_error("locked");
        auto found = subscriptionLinks.find(id);
        return found == subscriptionLinks.end() ? std::nullopt : std::optional(found->second);
    }
    HostListMigration::Environment& hostLists() override { return hostListsValue; }
};

inline mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}


} // namespace muvelo::backuptest

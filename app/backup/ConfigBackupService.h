#pragma once

// The backup service: the export of the whole configuration with the preferences that travel with it,
// the plan of an import and the import itself. Everything outside the configuration store (secret
// store, preferences, clock, activity log, extension, subscription refresh) is reached through the
// Dependencies it is handed. Main actor only.
//
// Secrets: the exported backup carries what the store holds, in clear (its format), so every file it
// writes is 0600 in folders made 0700 (existing folders keep their mode). The safety copy written before
// an import also carries the secrets the secret store holds for the entries, since the import then
// deletes those items; an item that cannot be read into the copy is not deleted. Being written without
// the user asking, the copy keeps them sealed with the store's sealer (left out when there is no key).
// Imported files whose secrets are sealed are opened with that sealer.

#include "app/backup/BackupImporting.h"
#include "app/backup/ConfigBackup.h"
#include "app/store/HostListMigration.h"
#include "platform/foundation/Error.h"
#include "platform/runtime/Awaitable.h"
#include "platform/store/ModelContext.h"
#include "platform/store/ValueSealer.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace muvelo {

class ProxyServerProfile;

// What the secret store holds for one identifier.
enum class KeychainPasswordPresence { present, absent, unreadable };

// Reads the preferences a backup carries and applies those of an imported one. Never fails.
class BackupPreferencesStore {
public:
    virtual ~BackupPreferencesStore() = default;
    virtual asio::awaitable<ConfigBackup::Preferences> currentPreferences() = 0;
    virtual asio::awaitable<void> apply(ConfigBackup::Preferences preferences) = 0;
};

class ConfigBackupDependencies {
public:
    virtual ~ConfigBackupDependencies() = default;
    virtual KeychainPasswordPresence passwordPresence(const UUID& proxy) = 0;
    // Keeps a password typed during an import for that proxy; may throw.
    virtual void savePassword(const std::string& password, const ProxyServerProfile& proxy) = 0;
    // Failures are the dependency's to log.
    virtual void deletePassword(const UUID& proxy) = 0;
    virtual BackupPreferencesStore& preferences() = 0;
    // None: imports write no safety copy.
    virtual std::optional<std::string> previousConfigurationDirectory() = 0;
    // Makes the running extension use the configuration now in the store; throws when it could not.
    virtual asio::awaitable<void> adoptConfiguration(platform::store::ModelContext& context) = 0;
    virtual void recordActivity(const std::string& title, const std::string& details) = 0;
    virtual std::string home() = 0;
    virtual std::string appVersion() = 0;
    virtual Date now() = 0;
    virtual KeychainPasswordPresence subscriptionLinkPresence(const UUID& subscription) = 0;
    virtual void deleteSubscriptionSecrets(const UUID& subscription) = 0;
    // Starts the refresh of the subscriptions that are due; returns at once.
    virtual void updateSubscriptions(platform::store::ModelContext& context) = 0;
    // Moves the secrets the secret store holds into the store; logs its own failures.
    virtual void moveStoredSecrets(platform::store::ModelContext& context) = 0;
    // For the safety copy: the secret store's password of a proxy and link of a subscription; none when
    // there is no item; throws when the store refuses.
    virtual std::optional<std::string> keychainPassword(const UUID& proxy) = 0;
    virtual std::optional<std::string> keychainSubscriptionLink(const UUID& subscription) = 0;
    // Where the restore keeps the host lists it moves out of older rules.
    virtual HostListMigration::Environment& hostLists() = 0;
};

// An export while the store's key is not at hand: the secrets it seals read as absent, so the backup
// would lack them without a word, and its import would not ask for them.
class BackupSecretsLocked : public Error {
public:
    static constexpr const char* message =
        "Some passwords, keys or subscription links are locked in the secret store, so a backup would not hold them. "
        "Unlock the secret store, then export again.";
    BackupSecretsLocked() : Error(message) {}
};

class ConfigBackupService final : public BackupImporting {
public:
    static constexpr const char* safetyCopyPrefix = "muvelo-backup-before-import-";

    // Both outlive the service. `sealer` is the store's.
    ConfigBackupService(platform::store::ModelContext& context, ConfigBackupDependencies& dependencies,
                        std::shared_ptr<platform::store::ValueSealer> sealer = nullptr)
        : context_(context), deps_(dependencies), sealer_(std::move(sealer)) {}

    // "muvelo-backup-" + the local "yyyyMMdd-HHmmss" of `date` + ".json".
    static std::string suggestedFileName(Date date);
    // "N proxies, N configurations, N rules", with "N policy groups, " and "N subscriptions, " after the
    // proxies when the snapshot holds any; the proxies are the servers and the direct entries.
    static std::string countsSummary(const ConfigSnapshot& snapshot);

    // The whole document of the store now, home paths abbreviated. Throws the store's error.
    asio::awaitable<ConfigBackup> makeBackup();
    // Writes the document to `path` (0600, replacing a file there) and records the export. Throws
    // BackupSecretsLocked while a secret of the store is locked, std::system_error when the write fails;
    // nothing is then recorded and no partial file is left.
    asio::awaitable<void> exportBackup(const std::string& path);

    // ConfigBackup::decodeValidated with the store's sealer.
    ConfigBackup decodeValidated(std::string_view data) const { return ConfigBackup::decodeValidated(data, sealer_.get()); }
    BackupImportPlan makePlan(ConfigBackup backup);
    asio::awaitable<BackupImportResult> importBackup(const BackupImportPlan& plan,
                                                     std::map<UUID, std::string> passwords) override;
    void reveal(const std::string& path) override;

    // The safety copy in `folder`, with the secret store's secrets of the entries; its path. The
    // identifiers whose secret could not be read into it go to `unreadable`.
    asio::awaitable<std::string> writeSafetyCopy(const std::string& folder, std::set<UUID>& unreadable);

    int storedEntryCount();
    // A proxy's or subscription's secret in the store is sealed under a key not at hand now.
    bool storedSecretsLocked();
    // The home folder that backups' "~" paths stand for.
    std::string home() { return deps_.home(); }
    std::set<UUID> idsWithStoredSecrets();

private:
    platform::store::ModelContext& context_;
    ConfigBackupDependencies& deps_;
    std::shared_ptr<platform::store::ValueSealer> sealer_;
};

} // namespace muvelo

/*
 * Writes the stored configuration out as a backup document and replaces it with the one from an
 * imported document. An import has two halves: makePlan compares the decoded backup with the store
 * and the secret store without changing either, and importBackup carries the plan out with the
 * passwords the user typed. The export and the safety copy share makeBackup, but the export writes
 * its secrets in clear while the safety copy is sealed. All methods work on one store context and
 * reach preferences, the secret store and the running extension through deps_. The safety copy
 * must come before the replacement, and secret-store items are deleted only after it.
 */
#include "app/backup/ConfigBackupService.h"

#include "app/entities/AppConfiguration.h"
#include "app/entities/AppRule.h"
#include "app/entities/DirectEntryProfile.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SubscriptionProfile.h"
#include "app/shell/AppLog.h"
#include "app/snapshot/SnapshotBuilding.h"
#include "app/snapshot/SnapshotSealing.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/StoredValues.h"
#include "platform/system/PrivateFiles.h"
#include "shared/json/Coding.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QLocale>
#include <QUrl>

#include <algorithm>
#include <climits>
#include <system_error>
#include <variant>

namespace muvelo {

namespace {

using platform::store::FetchDescriptor;
using platform::store::ModelObject;

// Only monostate means no value, so a stored empty text still counts as one.
bool serviceHasValue(const ModelObject& object, const char* property) {
    return !std::holds_alternative<std::monostate>(object.value(property));
}

QDateTime serviceLocalTime(Date date) {
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date.timeIntervalSince1970() * 1000.0)).toLocalTime();
}

void serviceWrite(const std::string& path, std::string_view bytes) {
    // The error code becomes an exception, so a failed export reaches the caller and a failed
    // safety copy stops the import before anything is replaced.
    if (const int error = platform::system::writePrivateFile(path, bytes); error != 0) {
        throw std::system_error(error, std::generic_category(), "Could not write " + path);
    }
}

std::string serviceFolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

int serviceEntryCount(const BackupImportPlan& plan, const char* kind) {
    return static_cast<int>(std::count_if(plan.backup.configuration.proxies.begin(), plan.backup.configuration.proxies.end(),
                                          [kind](const ConfigSnapshot::Proxy& p) {
                                              // A null kind asks for the proxies proper: servers,
                                              // which carry no entryKind, together with direct
                                              // entries.
                                              if (!kind) return !p.entryKind || *p.entryKind == "direct";
                                              return p.entryKind == std::optional<std::string>(kind);
                                          }));
}

// The store's property of a sealed snapshot field besides the password and the link.
const char* servicePropertyOf(std::string_view field) {
    // Maps the snapshot's field name to the store's property name. Null tells makePlan to skip the
    // field; the password and the link are asked for through the secret store's presence answers
    // instead.
    if (field == "proxies.shadowsocks.shadowTLS.password") return "shadowTLSPassword";
    if (field == "proxies.hysteria2.obfuscation.password") return "hysteria2ObfuscationPassword";
    if (field == "proxies.ssh.privateKey") return "sshPrivateKey";
    if (field == "proxies.tls.clientIdentity") return "tlsClientIdentity";
    return nullptr;
}

bool serviceTypable(std::string_view field) {
    // Only these two are short passwords a user can type; a private key or a client identity is
    // reported as missing but not as typable.
    return field == "proxies.shadowsocks.shadowTLS.password" || field == "proxies.hysteria2.obfuscation.password";
}

} // namespace

std::string ConfigBackupService::suggestedFileName(Date date) {
    // Digits only, whatever the user's calendar and clock: the C locale's Gregorian fields.
    const QString stamp = QLocale::c().toString(serviceLocalTime(date), QStringLiteral("yyyyMMdd-HHmmss"));
    return "muvelo-backup-" + stamp.toStdString() + ".json";
}

std::string ConfigBackupService::countsSummary(const ConfigSnapshot& snapshot) {
    // The entries as the import sheet counts them: proxies (servers and direct entries), then policy groups
    // and subscriptions by their own names when there are any.
    const auto count = [&](const char* kind) {
        return std::count_if(snapshot.proxies.begin(), snapshot.proxies.end(), [kind](const ConfigSnapshot::Proxy& p) {
            if (!kind) return !p.entryKind || *p.entryKind == "direct";
            return p.entryKind == std::optional<std::string>(kind);
        });
    };
    // Proxies, configurations and rules are named even at zero, groups and subscriptions only when
    // present: three servers, one direct entry, two groups, one configuration and four rules give
    // "4 proxies, 2 policy groups, 1 configurations, 4 rules".
    std::string text = std::to_string(count(nullptr)) + " proxies, ";
    if (const auto groups = count("group")) text += std::to_string(groups) + " policy groups, ";
    if (const auto subscriptions = count("subscription")) text += std::to_string(subscriptions) + " subscriptions, ";
    return text + std::to_string(snapshot.configurations.size()) + " configurations, " + std::to_string(snapshot.rules.size()) +
           " rules";
}

asio::awaitable<ConfigBackup> ConfigBackupService::makeBackup() {
    // One reading of the clock serves both the snapshot and the document, so their export times
    // agree.
    const Date now = deps_.now();
    const std::string version = deps_.appVersion();
    ConfigSnapshot snapshot = SnapshotBuilding::makeSnapshot(context_, version, now);
    // The lowest sufficient version is written, not the current one, so that an app knowing only
    // that version can still read the file. It is worked out while the snapshot is still here,
    // before the move below.
    const std::int64_t formatVersion = ConfigBackup::requiredFormatVersion(snapshot);
    // The snapshot is complete before this first suspension; changes made to the store during the
    // wait are not in the backup.
    ConfigBackup::Preferences preferences = co_await deps_.preferences().currentPreferences();
    ConfigBackup backup;
    backup.formatVersion = formatVersion;
    backup.exportedAt = now;
    backup.appVersion = version;
    backup.configuration = std::move(snapshot);
    backup.preferences = std::move(preferences);
    co_return backup.abbreviatingHomePaths(deps_.home());
}

bool ConfigBackupService::storedSecretsLocked() {
    // One locked secret of either kind is enough for true, and the export then refuses as a whole
    // instead of writing a file with gaps.
    for (const ProxyServerProfile& proxy : ProxyServerProfile::fetchAll(context_)) {
        if (proxy.secretsLocked()) return true;
    }
    for (const auto& record : context_.fetch(FetchDescriptor(ConfigurationModel::subscriptionProfile))) {
        if (SubscriptionProfile(record).secretsLocked()) return true;
    }
    return false;
}

asio::awaitable<void> ConfigBackupService::exportBackup(const std::string& path) {
    if (storedSecretsLocked()) throw BackupSecretsLocked();
    const ConfigBackup backup = co_await makeBackup();
    // The encoding runs before the write begins, so a document refused as too large leaves a file
    // already at this path untouched.
    serviceWrite(path, ConfigBackup::encode(backup));
    deps_.recordActivity("Configuration Exported",
                         countsSummary(backup.configuration) + " \u2192 " + stored::lastPathComponent(path));
}

int ConfigBackupService::storedEntryCount() {
    // Counts all four kinds of entry; importBackup also uses the sum to decide whether there is
    // anything to copy first.
    return static_cast<int>(ProxyServerProfile::fetchAll(context_).size() + DirectEntryProfile::fetchAll(context_).size() +
                            ProxyGroupProfile::fetchAll(context_).size() +
                            context_.fetch(FetchDescriptor(ConfigurationModel::subscriptionProfile)).size());
}

std::set<UUID> ConfigBackupService::idsWithStoredSecrets() {
    std::set<UUID> ids;
    // Covers the secrets held in the store itself; those in the secret store are found through the
    // presence calls in makePlan.
    for (const ProxyServerProfile& proxy : ProxyServerProfile::fetchAll(context_)) {
        if (proxy.password()) ids.insert(proxy.id());
    }
    for (const auto& record : context_.fetch(FetchDescriptor(ConfigurationModel::subscriptionProfile))) {
        if (serviceHasValue(*record, "secretsData")) ids.insert(record->id());
    }
    return ids;
}

BackupImportPlan ConfigBackupService::makePlan(ConfigBackup backup) {
    BackupImportPlan plan;
    // This reference and the pointers gathered below point into backup, so backup may be moved
    // into the plan only after their last use.
    const ConfigSnapshot& snapshot = backup.configuration;
    if (const std::optional<UUID> active = ConfigRestoreService::activeConfigurationID(snapshot)) {
        for (const ConfigSnapshot::Configuration& c : snapshot.configurations) {
            if (c.id == *active) {
                plan.activeConfigurationName = c.name;
                break;
            }
        }
    }
    const std::set<UUID> stored = idsWithStoredSecrets();
    std::vector<const ConfigSnapshot::Proxy*> asked;
    for (const ConfigSnapshot::Proxy& entry : snapshot.proxies) {
        // The flag says the entry's secret was kept in the secret store; an entry without it is
        // not asked for, even if the file gives no password.
        if (!entry.passwordInKeychain) continue;
        const bool subscription = entry.subscription.has_value();
        if (subscription ? entry.subscription->link.has_value() : entry.password.has_value()) continue;
        if (stored.contains(entry.id)) continue;
        const KeychainPasswordPresence presence =
            subscription ? deps_.subscriptionLinkPresence(entry.id) : deps_.passwordPresence(entry.id);
        // Only a definite absence leads to a question. Any other answer leaves the entry out, so a
        // secret store that cannot be consulted does not make the user retype everything.
        if (presence == KeychainPasswordPresence::absent) asked.push_back(&entry);
    }
    std::stable_sort(asked.begin(), asked.end(), [](const ConfigSnapshot::Proxy* a, const ConfigSnapshot::Proxy* b) {
        // Entries without a sort order go last, equal orders go by name, and entries equal in both
        // keep the file's order.
        const std::int64_t x = a->sortOrder.value_or(INT64_MAX), y = b->sortOrder.value_or(INT64_MAX);
        if (x != y) return x < y;
        return a->name < b->name;
    });
    for (const ConfigSnapshot::Proxy* entry : asked) {
        const bool subscription = entry->subscription.has_value();
        // A subscription has no address to show. The last flag sets apart vmess and vless servers,
        // which know a user by an ID rather than a password.
        plan.proxiesNeedingPassword.push_back(
            {entry->id, entry->name, subscription ? std::string() : entry->host + ":" + std::to_string(entry->port), subscription,
             !subscription && (entry->type == ProxyType::vmess || entry->type == ProxyType::vless)});
    }
    // The other secrets a sealed file could not give; one the store holds for the same entry stays.
    std::map<UUID, ProxyServerProfile> current;
    // Keyed by id, because an imported entry takes over a stored secret only from the entry with
    // the same id.
    for (const ProxyServerProfile& proxy : ProxyServerProfile::fetchAll(context_)) current.emplace(proxy.id(), proxy);
    for (const ConfigSnapshot::Proxy& entry : snapshot.proxies) {
        for (const SnapshotSealing::NotCarried& item : backup.notCarried) {
            const char* property = servicePropertyOf(item.field);
            // An id that does not parse gives no UUID and so matches no entry.
            if (!property || UUID::fromString(item.id) != std::optional<UUID>(entry.id)) continue;
            if (auto held = current.find(entry.id); held != current.end()) {
                // A stored value that exists but could not be opened counts as held too, so the
                // user is not told that it is missing.
                if (serviceHasValue(*held->second.object(), property) || held->second.object()->isUnopened(property)) continue;
            }
            plan.secretsNotCarried.push_back(
                {entry.id, entry.name, entry.host + ":" + std::to_string(entry.port), item.field, serviceTypable(item.field)});
        }
    }
    // These counts describe what the import would replace, those after the move what it would
    // bring.
    plan.currentProxyCount = storedEntryCount();
    plan.currentConfigurationCount = static_cast<int>(AppConfiguration::fetchAll(context_).size());
    plan.currentRuleCount = static_cast<int>(AppRule::fetchAll(context_).size());
    plan.currentSecretsLocked = storedSecretsLocked();
    // From here snapshot no longer refers to the data. The three counts below read plan.backup and
    // so must follow this line.
    plan.backup = std::move(backup);
    plan.proxyCount = serviceEntryCount(plan, nullptr);
    plan.subscriptionCount = serviceEntryCount(plan, "subscription");
    plan.groupCount = serviceEntryCount(plan, "group");
    return plan;
}

asio::awaitable<std::string> ConfigBackupService::writeSafetyCopy(const std::string& folder, std::set<UUID>& unreadable) {
    // The path is fixed before the first suspension, so the stamp is the time at which the copy
    // was begun.
    const std::string path = folder + "/" + safetyCopyPrefix + platform::system::fileStamp(deps_.now()) + ".json";
    if (const int error = platform::system::makePrivateFolders(folder); error != 0) {
        throw std::system_error(error, std::generic_category(), "Could not make " + folder);
    }
    ConfigBackup backup = co_await makeBackup();
    // The import deletes the secret-store items of the entries it removes: the copy keeps them.
    for (ConfigSnapshot::Proxy& entry : backup.configuration.proxies) {
        // Only entries whose secret lies in the secret store and is not already in the snapshot
        // need a look-up.
        if (!entry.passwordInKeychain) continue;
        const bool subscription = entry.subscription.has_value();
        if (subscription ? entry.subscription->link.has_value() : entry.password.has_value()) continue;
        try {
            if (subscription) {
                entry.subscription->link = deps_.keychainSubscriptionLink(entry.id);
            } else {
                entry.password = deps_.keychainPassword(entry.id);
            }
        } catch (const std::exception& error) {
            // One secret that cannot be read does not stop the copy; its id is handed back so that
            // importBackup spares the item, which would otherwise be lost with the removed entry.
            unreadable.insert(entry.id);
            AppLog::data().error("The safety copy could not take the secret of \"" + entry.name + "\": " + error.what());
        }
    }
    // The secrets are sealed in place in the JSON tree, so the document is dumped below instead of
    // going through ConfigBackup::encode. Only the "configuration" part is handed to the sealing.
    nlohmann::json document = json::encode(backup);
    std::optional<std::string> failure;
    const auto leftOut = SnapshotSealing::sealDocument(document["configuration"], sealer_.get(), failure,
                                                       SnapshotBuilding::lockedSecrets(context_));
    // A secret-store item whose secret the copy could not keep is not deleted by the import either.
    for (const SnapshotSealing::NotCarried& item : leftOut) {
        if (std::optional<UUID> id = UUID::fromString(item.id)) unreadable.insert(*id);
    }
    if (!leftOut.empty()) {
        AppLog::data().error("The safety copy was written without " + std::to_string(leftOut.size()) +
                             " passwords, keys and links: they cannot be sealed (" + failure.value_or("no key") + ")");
    }
    // The replace handler writes invalid UTF-8 as the replacement character where the default
    // would throw, so a broken name cannot prevent the copy.
    serviceWrite(path, document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    co_return path;
}

// The plan is held by reference across every suspension, so the caller must keep it alive until
// the coroutine ends; the passwords are the coroutine's own.
asio::awaitable<BackupImportResult> ConfigBackupService::importBackup(const BackupImportPlan& plan,
                                                                      std::map<UUID, std::string> passwords) {
    BackupImportResult result;
    // 1. The safety copy, before anything changes.
    std::set<UUID> keep;
    if (const std::optional<std::string> folder = deps_.previousConfigurationDirectory()) {
        // With neither entries nor rules stored no copy is made, and the import goes straight to
        // the replacement.
        if (storedEntryCount() > 0 || !AppRule::fetchAll(context_).empty()) {
            result.previousConfiguration = co_await writeSafetyCopy(*folder, keep);
        }
    }
    // 2. The replacement; it rolls back itself when it fails.
    const ConfigRestoreService::Replaced replaced =
        ConfigRestoreService::restoreReplacing(plan.backup.configuration, context_, deps_.hostLists());
    // 3. The secret-store items of removed entries, but those the copy could not take.
    for (const UUID& id : replaced.removedProxyServers) {
        // Deleting earlier would lose these secrets if the replacement failed and rolled back to
        // entries that still need them.
        if (!keep.contains(id)) deps_.deletePassword(id);
    }
    for (const UUID& id : replaced.removedSubscriptions) {
        if (!keep.contains(id)) deps_.deleteSubscriptionSecrets(id);
    }
    // From here on the configuration is replaced: a failure is a warning and the push still runs.
    auto warn = [&result](const std::string& what, const std::exception& error) {
        AppLog::data().error(what + error.what());
        result.warnings.push_back(what + error.what());
    };
    // The steps up to the ninth share this block: a failure skips the rest of them and becomes a
    // warning, while the push below still runs.
    try {
        // 4. and 5.
        const std::vector<ProxyServerProfile> proxies = ProxyServerProfile::fetchAll(context_);
        // Fetched after the replacement, so both lists hold the imported entries, and the later
        // steps work on these same records.
        const auto subscriptions = context_.fetch(FetchDescriptor(ConfigurationModel::subscriptionProfile));
        for (const ProxyServerProfile& proxy : proxies) {
            if (proxy.password() || proxy.passwordKeychainMigrated().value_or(false)) continue;
            // Any answer but absent sets the flag, so an entry whose item could not be looked up
            // is still taken to have its secret there.
            if (deps_.passwordPresence(proxy.id()) != KeychainPasswordPresence::absent) proxy.setPasswordKeychainMigrated(true);
        }
        for (const auto& record : subscriptions) {
            if (serviceHasValue(*record, "secretsData") || stored::storedFlag(*record, "secretsInKeychain")) continue;
            if (deps_.subscriptionLinkPresence(record->id()) != KeychainPasswordPresence::absent) {
                record->setValue("secretsInKeychain", true);
            }
        }
        // 6. and 7.
        if (!passwords.empty()) {
            for (const ProxyServerProfile& proxy : proxies) {
                const auto typed = passwords.find(proxy.id());
                // An empty text is an unanswered question and must not overwrite anything.
                if (typed == passwords.end() || typed->second.empty()) continue;
                // Caught for each entry, so one password that cannot be saved does not cost the
                // others.
                try {
                    deps_.savePassword(typed->second, proxy);
                } catch (const std::exception& error) {
                    AppLog::data().error("The password typed for \"" + proxy.name() + "\" was not kept: " + error.what());
                }
            }
            for (const auto& record : subscriptions) {
                const auto typed = passwords.find(record->id());
                if (typed == passwords.end() || typed->second.empty()) continue;
                // A pasted link often brings blanks or a line end along, which are cut: two
                // blanks, "ab" and a line end give first 2, last 3 and the two characters "ab".
                // Passwords above are taken as typed, since a blank may belong to them.
                const std::size_t first = typed->second.find_first_not_of(" \t\r\n\v\f");
                if (first == std::string::npos) continue;
                const std::size_t last = typed->second.find_last_not_of(" \t\r\n\v\f");
                SubscriptionProfile(record).setSecrets(SubscriptionSecrets{typed->second.substr(first, last - first + 1), {}});
            }
        }
        // 8.
        if (context_.hasChanges()) context_.save();
        // 9.
        for (const ProxyServerProfile& proxy : proxies) {
            // Counted after the typed passwords are saved, so only entries flagged as having an
            // item that is definitely absent remain.
            if (proxy.passwordKeychainMigrated().value_or(false) &&
                deps_.passwordPresence(proxy.id()) == KeychainPasswordPresence::absent) {
                ++result.proxiesStillNeedingPassword;
            }
        }
        for (const auto& record : subscriptions) {
            if (stored::storedFlag(*record, "secretsInKeychain") &&
                deps_.subscriptionLinkPresence(record->id()) == KeychainPasswordPresence::absent) {
                ++result.subscriptionsStillNeedingLink;
            }
        }
    } catch (const std::exception& error) {
        warn("The imported passwords and links were not all settled: ", error);
    }
    // 10. and 11.
    deps_.moveStoredSecrets(context_);
    // A backup without preferences leaves the current ones alone, and values that cannot be
    // applied are dropped first.
    if (plan.backup.preferences) co_await deps_.preferences().apply(plan.backup.preferences->sanitized());
    // 12.
    try {
        // The store already holds the new configuration, so a failed push is reported in the
        // result and not thrown; the activity entry then says that the running proxy was not
        // updated.
        co_await deps_.adoptConfiguration(context_);
    } catch (const std::exception& error) {
        AppLog::ipc().error(std::string("Imported configuration could not be pushed to the extension: ") + error.what());
        result.extensionUpdateFailed = true;
    }
    // 13. and 14.
    deps_.updateSubscriptions(context_);
    // Shown in the user's own date format, unlike the fixed digits of the suggested file name.
    const QString made = QLocale::system().toString(serviceLocalTime(plan.backup.exportedAt), QLocale::ShortFormat);
    deps_.recordActivity("Configuration Imported", countsSummary(plan.backup.configuration) + " (backup from Muvelo " +
                                                       plan.backup.appVersion + ", " + made.toStdString() + ")" +
                                                       (result.extensionUpdateFailed ? "; the running proxy was not updated" : ""));
    // 15.
    result.proxyCount = plan.proxyCount;
    // The counts describe the imported file as planned; the issues below come from the replacement
    // itself.
    result.subscriptionCount = plan.subscriptionCount;
    result.groupCount = plan.groupCount;
    result.configurationCount = static_cast<int>(plan.backup.configuration.configurations.size());
    result.ruleCount = static_cast<int>(plan.backup.configuration.rules.size());
    result.activeConfigurationName = plan.activeConfigurationName;
    result.invalidRuleFilters = replaced.ruleFilterIssues;
    result.sameAppRules = replaced.sameAppRules;
    result.entriesNotImported = replaced.notRestored;
    result.secretsStillMissing = plan.secretsStillMissing();
    co_return result;
}

void ConfigBackupService::reveal(const std::string& path) {
    // Opens the folder that holds the file, without selecting the file in it.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(serviceFolderOf(path))));
}

} // namespace muvelo

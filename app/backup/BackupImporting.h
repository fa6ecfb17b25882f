#pragma once

// What the import sheet needs of the backup service: the plan it confirms, the import it runs and the
// result it summarises. The service itself (the safety copy, the restore, the typed secrets, the
// extension push) implements BackupImporting.

#include "app/backup/ConfigBackup.h"
#include "platform/runtime/Awaitable.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {

struct BackupImportPlan {
    struct ProxyNeedingPassword {
        UUID id;
        std::string name;
        std::string address;
        bool isSubscription = false;
        bool isUserID = false; // a VMess or VLESS user's UUID rather than a password
    };
    // A secret besides the password or link that the document holds sealed under a key not at hand.
    struct SecretNotCarried {
        UUID id;
        std::string name;
        std::string address;
        std::string field; // SnapshotSealing's name: "proxies.shadowsocks.shadowTLS.password", ...
        // A text the sheet asks for; else key material, chosen again in Proxies after the import.
        bool typable = false;
    };
    using Answers = std::map<std::pair<UUID, std::string>, std::string>;

    ConfigBackup backup;
    int proxyCount = 0; // proxy servers and direct entries of the backup
    int subscriptionCount = 0;
    int groupCount = 0;
    std::optional<std::string> activeConfigurationName;
    std::vector<ProxyNeedingPassword> proxiesNeedingPassword;
    std::vector<SecretNotCarried> secretsNotCarried;
    int currentProxyCount = 0; // every outbound entry in the store now
    int currentConfigurationCount = 0;
    int currentRuleCount = 0;
    // A secret in the store now is locked (its key is not at hand): the import replaces it, and the copy
    // saved first cannot hold it.
    bool currentSecretsLocked = false;

    // The plan whose backup holds the texts typed for its secrets not carried (by entry and field);
    // blank answers and fields that cannot be typed are left as they are.
    BackupImportPlan answering(const Answers& answers) const;
    // The secrets not carried that the backup still lacks.
    std::vector<SecretNotCarried> secretsStillMissing() const;
};

struct BackupImportResult {
    int proxyCount = 0;
    int subscriptionCount = 0;
    int groupCount = 0;
    int configurationCount = 0;
    int ruleCount = 0;
    std::optional<std::string> activeConfigurationName;
    int proxiesStillNeedingPassword = 0;
    int subscriptionsStillNeedingLink = 0;
    // Secrets besides passwords and links the backup did not carry and nobody gave.
    std::vector<BackupImportPlan::SecretNotCarried> secretsStillMissing;
    int entriesNotImported = 0;
    std::vector<ConfigRestoreService::RuleFilterIssue> invalidRuleFilters;
    std::vector<ConfigRestoreService::SameAppRules> sameAppRules;
    bool extensionUpdateFailed = false;
    std::optional<std::string> previousConfiguration; // the safety copy's path
    // What went wrong after the configuration was replaced (it stays replaced, and was pushed).
    std::vector<std::string> warnings;
};

class BackupImporting {
public:
    virtual ~BackupImporting() = default;
    // Replaces the configuration by the plan's backup, with the texts typed for the entries by id.
    // Throws ConfigBackupError or any other error.
    virtual asio::awaitable<BackupImportResult> importBackup(const BackupImportPlan& plan,
                                                             std::map<UUID, std::string> passwords) = 0;
    // Shows the file in the file manager.
    virtual void reveal(const std::string& path) = 0;
};

} // namespace muvelo

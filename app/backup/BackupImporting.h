#pragma once

// What the import sheet needs of the backup service: the plan it confirms, the import it runs and the
// result it summarises. The service itself (the safety copy, the restore, the typed secrets, the
// extension push) implements BackupImporting.

#include "app/backup/ConfigBackup.h"
#include "platform/runtime/Awaitable.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct BackupImportPlan {
    struct ProxyNeedingPassword {
        UUID id;
        std::string name;
        std::string address;
        bool isSubscription = false;
    };
    ConfigBackup backup;
    int proxyCount = 0; // proxy servers and direct entries of the backup
    int subscriptionCount = 0;
    int groupCount = 0;
    std::optional<std::string> activeConfigurationName;
    std::vector<ProxyNeedingPassword> proxiesNeedingPassword;
    int currentProxyCount = 0; // every outbound entry in the store now
    int currentConfigurationCount = 0;
    int currentRuleCount = 0;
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

#include "app/backup/BackupSectionModel.h"

#include "app/shell/AppLanguage.h"
#include "platform/system/FileManager.h"
#include "platform/system/FileRead.h"

#include <exception>

namespace muvelo {

namespace {

// A backup is a few megabytes at most; anything far larger is not one.
constexpr std::size_t sectionFileLimit = 64u << 20;

} // namespace

BackupSectionModel::BackupSectionModel(ConfigBackupService& service, MainActor actor, QObject* parent)
    : QObject(parent), service_(service), actor_(std::move(actor)) {}

BackupSectionModel::~BackupSectionModel() {
    if (exporting_) exporting_->cancel();
}

std::optional<BackupSectionModel::PlannedImport> BackupSectionModel::planImport(const std::string& path) {
    try {
        const auto read = platform::system::readFile(path, sectionFileLimit);
        if (!read.value) {
            fail("Import Failed", QString::fromStdString(platform::system::errorText(read.errnoValue)));
            return std::nullopt;
        }
        const ConfigBackup backup = service_.decodeValidated(*read.value).expandingHomePaths(service_.home());
        BackupImportPlan plan = service_.makePlan(backup);
        const bool replaces = plan.currentProxyCount > 0 || plan.currentRuleCount > 0;
        return PlannedImport{std::move(plan), replaces};
    } catch (const ConfigBackupError& error) {
        fail("Import Failed", error.errorDescription(AppLanguage::currentChoice()));
    } catch (const std::exception& error) {
        fail("Import Failed", QString::fromStdString(error.what()));
    }
    return std::nullopt;
}

std::string BackupSectionModel::suggestedExportName() const {
    return ConfigBackupService::suggestedFileName(actor_.clock().wallNow());
}

void BackupSectionModel::exportTo(std::string destination) {
    std::weak_ptr<int> alive = alive_;
    exporting_ = platform::runtime::Task<void>::spawn(
        actor_.executor(), [this, alive, destination = std::move(destination)]() -> asio::awaitable<void> {
            std::optional<QString> reason;
            try {
                co_await service_.exportBackup(destination);
            } catch (const ConfigBackupError& error) {
                reason = error.errorDescription(AppLanguage::currentChoice());
            } catch (const BackupSecretsLocked& error) {
                reason = AppLanguage::localizedForCurrentChoice(error.what());
            } catch (const std::exception& error) {
                reason = QString::fromStdString(error.what());
            }
            if (reason && !alive.expired()) fail("Export Failed", *reason);
        });
}

void BackupSectionModel::fail(std::string title, QString reason) {
    failure_ = Failure{std::move(title), std::move(reason)};
    emit failed();
}

} // namespace muvelo

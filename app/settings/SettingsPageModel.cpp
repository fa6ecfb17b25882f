/*
 * Answers the page's questions by asking the service that keeps the setting, and turns a user's
 * action into a call on a service. Appearance and the two update switches are written through a
 * short-lived SettingsEditingService but read back from the defaults or the updater, so both sides
 * must reach the same store. The setters emit `changed` even when the value was equal, which lets
 * a picker or switch read the real value again. Launch at Login differs in timing: its answer
 * comes through the service's own signal.
 */
#include "app/settings/SettingsPageModel.h"

#include "app/settings/LaunchAtLoginService.h"
#include "app/settings/SettingsEditingService.h"
#include "app/settings/UpdaterService.h"
#include "platform/runtime/Task.h"

namespace muvelo {

SettingsPageModel::SettingsPageModel(SettingsEnvironment& environment, platform::defaults::UserDefaults& defaults,
                                     UpdaterService& updater, LaunchAtLoginService& launchAtLogin, SettingsActivity& activity,
                                     GeneralTabServices& services, MainActor actor, QObject* parent)
    : QObject(parent), environment_(environment), defaults_(defaults), updater_(updater), launchAtLogin_(launchAtLogin),
      services_(services), actor_(std::move(actor)), startup_(launchAtLogin, defaults, activity) {
    // Passes the service's signal on as it is; the result of a toggle reaches the page this way,
    // as the task may end after toggleLaunchAtLogin has emitted its own `changed`.
    connect(&launchAtLogin_, &LaunchAtLoginService::changed, this, &SettingsPageModel::changed);
}

SettingsPageModel::~SettingsPageModel() = default;

AppearanceMode SettingsPageModel::appearance() const { return AppearanceDefaults::stored(defaults_); }

AppLanguage::Case SettingsPageModel::language() const { return services_.language(); }

bool SettingsPageModel::launchesAtLogin() const { return launchAtLogin_.isEnabled(); }

StartupSettingRowsModel::StatusLine SettingsPageModel::startupStatus() const { return startup_.statusLine(); }

std::optional<std::string> SettingsPageModel::startupStatusText() const {
    return StartupSettingRowsModel::statusText(startup_.statusLine());
}

bool SettingsPageModel::startupStatusIsFailure() const {
    const StartupSettingRowsModel::StatusLine line = startup_.statusLine();
    return line == StartupSettingRowsModel::StatusLine::turningOffFailed ||
           line == StartupSettingRowsModel::StatusLine::turningOnFailed;
}

std::optional<std::string> SettingsPageModel::startupFailureReason() const {
    const std::string reason = launchAtLogin_.lastFailureReason();
    // A reason the service still holds is dropped while the line is none or awaitingApproval, and
    // an empty reason counts as no reason.
    if (!startupStatusIsFailure() || reason.empty()) return std::nullopt;
    return reason;
}

bool SettingsPageModel::offersLoginItemSettings() const { return services_.offersLoginItemSettings(); }

bool SettingsPageModel::startsProxyOnLaunch() const { return startup_.startsProxyOnLaunch(); }

bool SettingsPageModel::checksForUpdates() const { return updater_.automaticallyChecksForUpdates(); }

bool SettingsPageModel::downloadsUpdates() const { return updater_.automaticallyDownloadsUpdates(); }

bool SettingsPageModel::canCheckForUpdates() const { return updater_.canCheckForUpdates(); }

bool SettingsPageModel::updatesByPackageManager() const { return updater_.updatesByPackageManager(); }

void SettingsPageModel::chooseAppearance(std::string_view raw) {
    const AppearanceMode mode = appearanceModeFromRawValue(raw).value_or(AppearanceMode::system);
    SettingsEditingService(environment_).setAppearance(mode, ChangeOrigin::window);
    emit changed();
}

void SettingsPageModel::chooseLanguage(std::string_view raw) {
    const AppLanguage::Case chosen = AppLanguage::fromRawValue(raw).value_or(AppLanguage::system);
    // Equal values are skipped here because this change does not pass through
    // SettingsEditingService, which does that check for the appearance.
    if (services_.language() != chosen) services_.setLanguage(chosen);
    emit changed();
}

void SettingsPageModel::toggleLaunchAtLogin() {
    // The task captures the service and not the model, so it can finish after the model is gone;
    // the service must live until then.
    LaunchAtLoginService* service = &launchAtLogin_;
    platform::runtime::Task<void>::spawn(actor_.executor(), [service]() -> asio::awaitable<void> {
        // Read inside the task rather than at the click, so the wish is the opposite of the state
        // the service has at that moment.
        const bool wanted = !service->isEnabled();
        co_await service->setEnabled(wanted);
    });
    // The switch shows the service's state, not the click.
    emit changed();
}

void SettingsPageModel::setStartsProxyOnLaunch(bool enabled) {
    startup_.setStartsProxyOnLaunch(enabled);
    emit changed();
}

void SettingsPageModel::setChecksForUpdates(bool enabled) {
    SettingsEditingService(environment_).setChecksForUpdates(enabled, ChangeOrigin::window);
    emit changed();
}

void SettingsPageModel::setDownloadsUpdates(bool enabled) {
    SettingsEditingService(environment_).setDownloadsUpdates(enabled, ChangeOrigin::window);
    emit changed();
}

void SettingsPageModel::checkForUpdates() { updater_.checkForUpdates(); }

void SettingsPageModel::visitWebsite() { services_.visitWebsite(); }

void SettingsPageModel::openLoginItemSettings() { services_.openLoginItemSettings(); }

} // namespace muvelo

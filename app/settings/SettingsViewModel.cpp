/*
 * Keeps a copy of the stored proxy settings for display and hands edits on without waiting for
 * them. An edit first changes the copy through setSettings, which signals the view, and then
 * handOn starts a task that passes it to SettingsEditingService. A save of the stored settings,
 * from here or elsewhere, arrives as storedChanged and leaves the copy alone until reload or
 * setSettings is called.
 */
#include "app/settings/SettingsViewModel.h"

#include "app/health/ProxySettingsDefaults.h"
#include "app/settings/SettingsEditingService.h"
#include "app/shell/AppLog.h"
#include "platform/runtime/Task.h"

#include <exception>

namespace muvelo {

namespace {

// Hands one change to the editing service in a task nothing waits for; its failure goes to the log,
// under the setting's title.
template <typename Change>
void handOn(const MainActor& actor, SettingsEnvironment& environment, std::string title, Change change) {
    // The task holds the environment and not the model, so an edit goes on when the model is
    // destroyed; the environment must outlive the task.
    SettingsEnvironment* target = &environment;
    platform::runtime::Task<void>::spawn(
        actor.executor(), [target, title = std::move(title), change = std::move(change)]() -> asio::awaitable<void> {
            // Lives in the coroutine's frame, so the reference given to `change` stays valid while
            // that change is suspended.
            SettingsEditingService service(*target);
            std::string failure;
            try {
                co_await change(service);
            } catch (const std::exception& error) {
                failure = error.what();
            }
            if (!failure.empty()) AppLog::ipc().error(title + ": " + failure);
        });
}

} // namespace

SettingsViewModel::SettingsViewModel(SettingsEnvironment& environment, platform::defaults::UserDefaults& defaults,
                                     MainActor actor, QObject* parent)
    : QObject(parent), environment_(environment), defaults_(defaults), actor_(std::move(actor)),
      settings_(ProxySettingsDefaults::load(defaults)) {
    observation_ = platform::runtime::NotificationCenter::defaultCenter().addObserver(
        ProxySettingsDefaults::didChangeNotification, actor_.executor(),
        [this](const platform::runtime::Notification&) { emit storedChanged(); });
}

void SettingsViewModel::setSettings(ProxySettings settings) {
    if (settings == settings_) return;
    settings_ = std::move(settings);
    emit settingsChanged();
}

void SettingsViewModel::reload() { setSettings(ProxySettingsDefaults::load(defaults_)); }

void SettingsViewModel::checkAlwaysRealIP(std::string_view typed) {
    try {
        environment_.validateAlwaysRealIP(typed);
        alwaysRealIPError_.reset();
    } catch (const std::exception& error) {
        alwaysRealIPError_ = error.what();
    }
}

bool SettingsViewModel::alwaysRealIPDiffers(const std::optional<std::string>& domains) const {
    // The error belongs to the last text given to checkAlwaysRealIP, not to `domains`, so the text
    // has to be checked before this is asked.
    return !alwaysRealIPError_ && domains != settings_.alwaysRealIPDomains;
}

bool SettingsViewModel::saveAlwaysRealIP(std::optional<std::string> domains) {
    if (!alwaysRealIPDiffers(domains)) return false;
    // A copy is edited because setSettings compares with settings_; changing that in place would
    // look equal and emit nothing.
    ProxySettings shown = settings_;
    shown.alwaysRealIPDomains = domains;
    // From here on a second save of the same domains returns false, even before the task has run.
    setSettings(std::move(shown));
    handOn(actor_, environment_, "Always Real IP", [domains](SettingsEditingService& service) {
        return service.setAlwaysRealIPDomains(domains, ChangeOrigin::window);
    });
    return true;
}

// Has no early return: an equal value emits nothing here but is still handed to the editing
// service.
void SettingsViewModel::setInterruptsOnGroupSwitch(bool on) {
    ProxySettings shown = settings_;
    shown.interruptsConnectionsOnGroupSwitch = on;
    setSettings(std::move(shown));
    handOn(actor_, environment_, "Close Connections When Switching a Group", [on](SettingsEditingService& service) {
        return service.setInterruptsConnectionsOnGroupSwitch(on);
    });
}

} // namespace muvelo

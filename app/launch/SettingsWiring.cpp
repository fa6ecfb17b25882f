/*
 * Builds the settings services in dependency order, applies the stored look, and starts two kinds
 * of background work on the main actor: a first reading of the login item, and a resend of pending
 * settings whenever the extension's state changes while a push is waiting.
 */
#include "app/launch/SettingsWiring.h"

#include "app/configuration/ExtensionPushClient.h"
#include "app/extension/ExtensionManager.h"
#include "app/health/ProxySettingsDefaults.h"
#include "app/launch/AppGraph.h"
#include "app/shell/MainActor.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Task.h"
#include "platform/system/AppInstance.h"

#include <QApplication>

namespace muvelo {

LiveSettings::LiveSettings(AppGraph& configuration, QApplication& application)
    : configuration_(configuration), activity_(configuration.activity()),
      loginItem_(XdgAutostartLoginItem::configHomeFromEnvironment(), platform::system::ownExecutablePath()),
      launchAtLogin_(loginItem_, activity_), updater_(platform::defaults::UserDefaults::standard(), notices_),
      appearance_(application, std::string()), push_(configuration.pushClient()),
      environment_({platform::defaults::UserDefaults::standard(), push_, activity_, appearance_, updater_,
                    alwaysRealIP_}) {
    appearance_.apply(AppearanceDefaults::stored(platform::defaults::UserDefaults::standard()));
    QObject::connect(&configuration.extensionManager(), &ExtensionManager::stateChanged, &launchAtLogin_, [this] {
        if (!push_.hasPending()) return;
        platform::runtime::Task<void>::spawn(MainActor::current().executor(), [this]() -> asio::awaitable<void> {
            // The settings are loaded when the resend runs, so MuveloCore gets what is stored now
            // and not the values of the push that failed.
            co_await push_.resendPending(ProxySettingsDefaults::load(platform::defaults::UserDefaults::standard()));
        });
    });
    // A constructor cannot await, so the login item's status is not yet refreshed when it returns.
    platform::runtime::Task<void>::spawn(MainActor::current().executor(),
                                         [this]() -> asio::awaitable<void> { co_await launchAtLogin_.refresh(); });
}

} // namespace muvelo

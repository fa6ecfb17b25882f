#include "app/configuration/EditingEnvironment.h"
#include "app/shell/SecretScrub.h"

#include "app/activity/ActivityLogger.h"
#include "app/configuration/ActiveConfigurationPush.h"
#include "app/configuration/AppConfiguration.h"
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/configuration/ExtensionPushClient.h"
#include "app/configuration/ProxyServerProfile.h"
#include "app/health/ProxySettingsDefaults.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/ipc/IPCError.h"

#include <QCoreApplication>

namespace muvelo {

std::optional<std::string> activityDetailsWithOrigin(std::optional<std::string> details, ChangeOrigin origin) {
    const char* phrase = nullptr;
    switch (origin) {
    case ChangeOrigin::window: return details;
    case ChangeOrigin::onboarding: phrase = "via Onboarding"; break;
    case ChangeOrigin::menuBar: phrase = "via Menu Bar"; break;
    case ChangeOrigin::commandLine: phrase = "via CLI"; break;
    case ChangeOrigin::automatic: phrase = "automatically"; break;
    }
    if (!details || details->empty()) return std::string(phrase);
    return *details + ", " + phrase;
}

namespace {

// The errors after which the extension cannot have heard anything: the settings are not sent either.
bool extensionUnreachable(const std::exception& error) {
    const auto* ipc = dynamic_cast<const IPCError*>(&error);
    if (!ipc) return false;
    switch (ipc->errorCase()) {
    case IPCError::Case::timeout:
    case IPCError::Case::notConnected:
    case IPCError::Case::extensionNotRunning:
    case IPCError::Case::noReply: return true;
    default: return false;
    }
}

asio::awaitable<void> refreshFilterRouting(ExtensionPushClient* client) {
    if (client) co_await client->refreshFilterRouting();
}

asio::awaitable<void> pushDefaultRule(ExtensionPushClient* client, const UUID& id, platform::store::ModelContext& context) {
    if (!client || !client->acceptsPushes()) co_return;
    std::optional<AppConfiguration> configuration;
    try {
        configuration = AppConfiguration::fetch(context, id);
    } catch (const std::exception&) {
        co_return;
    }
    if (!configuration || !configuration->isActive()) co_return;
    std::string failure;
    bool unreachable = false;
    try {
        auto sending = client->syncDefaultRule(configuration->defaultTarget());
        co_await std::move(sending);
    } catch (const std::exception& error) {
        failure = error.what();
        unreachable = extensionUnreachable(error);
    }
    if (!failure.empty()) AppLog::ipc().error("Failed to sync active configuration default rule: " + withoutSecrets(failure));
    if (unreachable) co_return;
    failure.clear();
    try {
        auto sending = client->syncProxySettings(ProxySettingsDefaults::load(platform::defaults::UserDefaults::standard()));
        co_await std::move(sending);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!failure.empty()) AppLog::ipc().error("Failed to sync active configuration proxy settings: " + withoutSecrets(failure));
}

} // namespace

asio::awaitable<void> ExtensionPush::perform(ExtensionPush push, platform::store::ModelContext& context) {
    const std::shared_ptr<ExtensionPushClient> client = ExtensionPushClient::shared();
    switch (push.kind) {
    case Kind::proxy: {
        std::optional<ProxyServerProfile> proxy;
        try {
            proxy = ProxyServerProfile::fetch(context, *push.id);
        } catch (const std::exception&) {
            co_return;
        }
        if (!proxy || !client) co_return;
        const ProxyServerProfile found = *proxy;
        auto sending = client->sendProxyUpdate([found] { return found.makeDTO(); });
        co_await std::move(sending);
        co_return;
    }
    case Kind::proxyRemoved: {
        if (!client) co_return;
        co_await client->sendProxyRemoval(*push.id);
        co_return;
    }
    case Kind::defaultRule: {
        co_await pushDefaultRule(client.get(), *push.id, context);
        co_await refreshFilterRouting(client.get());
        co_return;
    }
    case Kind::activation: {
        (void)co_await ConfigurationSwitchService::shared().switchTo(*push.id);
        co_return;
    }
    case Kind::none: co_return;
    case Kind::routing: {
        std::string failure;
        try {
            (void)co_await ConfigurationSwitchService::shared().pushRouting(context);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (!failure.empty()) AppLog::ipc().error("Failed to push the active configuration: " + withoutSecrets(failure));
        co_return;
    }
    case Kind::rules: {
        co_await pushActiveConfiguration(context);
        co_await refreshFilterRouting(client.get());
        co_return;
    }
    }
}

void EditingEnvironment::standardSave(platform::store::ModelContext& context) {
    context.save();
}

void EditingEnvironment::standardRecordActivity(ActivityLogCategory category, const std::string& title,
                                                const std::optional<std::string>& details) {
    ActivityLogger::shared().record(ActivityLogLevel::info, category, title, details, standardNow());
}

EditingEnvironment::PushTask EditingEnvironment::standardStartPush(ExtensionPush push, platform::store::ModelContext& context) {
    return PushTask::spawn(MainActor::current().executor(),
                           [push, &context]() { return ExtensionPush::perform(push, context); });
}

Date EditingEnvironment::standardNow() {
    return MainActor::current().clock().wallNow();
}

EditingEnvironment EditingEnvironment::standard() {
    return {&standardSave, &standardRecordActivity, &standardStartPush, &standardNow};
}

AppBundle AppBundle::main() {
    AppBundle bundle;
    const QString version = QCoreApplication::applicationVersion();
    if (!version.isEmpty()) bundle.information["CFBundleShortVersionString"] = version.toStdString();
    return bundle;
}

std::optional<std::string> AppBundle::shortVersion(const AppBundle& bundle) {
    auto found = bundle.information.find("CFBundleShortVersionString");
    return found == bundle.information.end() ? std::nullopt : std::optional<std::string>(found->second);
}

std::optional<std::string> AppBundle::buildVersion(const AppBundle& bundle) {
    auto found = bundle.information.find("CFBundleVersion");
    return found == bundle.information.end() ? std::nullopt : std::optional<std::string>(found->second);
}

std::string AppBundle::versionLabel(const AppBundle& bundle) {
    return shortVersion(bundle).value_or("unknown") + " (" + buildVersion(bundle).value_or("0") + ")";
}

} // namespace muvelo

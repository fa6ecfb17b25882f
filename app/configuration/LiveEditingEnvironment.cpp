/*
 * Carries out the side effects of an edit: the save, the activity entry and the push to the
 * running extension. A push starts as a task on the main actor's executor, where perform sorts it
 * by kind. Activations and routing pushes go straight to the switch service, while one proxy's or
 * the default rule's push waits its turn in that service's queue and then goes through the push
 * client.
 */
#include "app/configuration/LiveEditingEnvironment.h"
#include "app/shell/SecretScrub.h"

#include "app/configuration/ConfigurationSwitchService.h"
#include "app/configuration/ExtensionPushClient.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/shell/AppLog.h"
#include "shared/ipc/IPCError.h"

namespace muvelo {

namespace {

// The errors after which the extension cannot have heard anything: the settings are not sent either.
bool extensionUnreachable(const std::exception& error) {
    // An error of another type, or an IPC case not listed below, does not count as unreachable, so
    // the settings that follow the rule are still tried.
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

} // namespace

LiveEditingEnvironment::LiveEditingEnvironment(ExtensionPushClient& client, ConfigurationSwitchService& switches,
                                               ActiveConfigurationPush::Sources& sources, ActivityLogger& activity,
                                               MainActor actor)
    : client_(client), switches_(switches), sources_(sources), activity_(activity), actor_(actor) {}

void LiveEditingEnvironment::save(platform::store::ModelContext& context) {
    context.save();
}

void LiveEditingEnvironment::recordActivity(ActivityLogCategory category, const std::string& title,
                                            const std::optional<std::string>& details) {
    activity_.record(ActivityLogLevel::info, category, title, details, now());
}

EditingEnvironment::PushTask LiveEditingEnvironment::startPush(ExtensionPush push, platform::store::ModelContext& context) {
    // The lambda copies the push but keeps only this and the context's address, so both must
    // outlive the task.
    return PushTask::spawn(actor_.executor(), [this, push, &context]() { return perform(push, context); });
}

Date LiveEditingEnvironment::now() {
    return actor_.clock().wallNow();
}

void LiveEditingEnvironment::activeConfigurationEdited() {
    switches_.refresh();
}

asio::awaitable<void> LiveEditingEnvironment::pushDefaultRule(const UUID& id, platform::store::ModelContext& context) {
    // Asked when the push's turn comes, not when the edit was made: the extension may have stopped
    // and the active configuration may have changed while the push waited.
    if (!client_.acceptsPushes()) co_return;
    std::optional<AppConfiguration> configuration;
    try {
        configuration = AppConfiguration::fetch(context, id);
    } catch (const std::exception&) {
        co_return;
    }
    if (!configuration || !configuration->isActive()) co_return;
    // C++ allows no co_await inside a catch handler, so the handlers only note the outcome and the
    // code after them decides whether to go on.
    std::string failure;
    bool unreachable = false;
    try {
        auto sending = client_.syncDefaultRule(configuration->defaultTarget());
        co_await std::move(sending);
    } catch (const std::exception& error) {
        failure = error.what();
        unreachable = extensionUnreachable(error);
    }
    if (!failure.empty()) AppLog::ipc().error("Failed to sync active configuration default rule: " + withoutSecrets(failure));
    // After a timeout the push ends here instead of waiting on a second request; after an IPC
    // error outside the four cases above, the settings are still sent.
    if (unreachable) co_return;
    failure.clear();
    try {
        auto sending = client_.syncProxySettings(sources_.proxySettings());
        co_await std::move(sending);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!failure.empty()) AppLog::ipc().error("Failed to sync active configuration proxy settings: " + withoutSecrets(failure));
}

asio::awaitable<void> LiveEditingEnvironment::perform(ExtensionPush push, platform::store::ModelContext& context) {
    using Kind = ExtensionPush::Kind;
    // Activation, proxy, proxyRemoved and defaultRule pushes dereference push.id, so a push of
    // these kinds must carry one.
    switch (push.kind) {
    case Kind::none: co_return;
    case Kind::activation: {
        (void)co_await switches_.switchTo(*push.id);
        co_return;
    }
    // A push reads the store before it detects the proxy servers, which takes its own time: only the
    // one queue keeps a later edit's routing from being overwritten by an earlier push's.
    case Kind::routing:
    case Kind::rules: {
        std::string failure;
        try {
            (void)co_await switches_.pushRouting(context);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (!failure.empty()) AppLog::ipc().error("Failed to push the active configuration: " + withoutSecrets(failure));
        co_return;
    }
    case Kind::proxy:
    case Kind::proxyRemoved:
    case Kind::defaultRule: {
        auto queued = switches_.inPushQueue([this, push, &context] { return performInQueue(push, context); });
        co_await std::move(queued);
        co_return;
    }
    }
}

asio::awaitable<void> LiveEditingEnvironment::performInQueue(ExtensionPush push, platform::store::ModelContext& context) {
    using Kind = ExtensionPush::Kind;
    if (push.kind == Kind::proxy) {
        std::optional<ProxyServerProfile> proxy;
        try {
            proxy = ProxyServerProfile::fetch(context, *push.id);
        } catch (const std::exception&) {
            co_return;
        }
        if (!proxy) co_return;
        // The function below may be called late or not at all, so it holds its own copy of the
        // proxy; the password is read only inside that call.
        const ProxyServerProfile found = *proxy;
        ActiveConfigurationPush::Sources* sources = &sources_;
        auto sending = client_.sendProxyUpdate([found, sources] {
            return found.makeDTO([sources](const ProxyServerProfile& proxy) { return sources->readPassword(proxy); });
        });
        co_await std::move(sending);
    } else if (push.kind == Kind::proxyRemoved) {
        co_await client_.sendProxyRemoval(*push.id);
    } else {
        co_await pushDefaultRule(*push.id, context);
        // The two proxy pushes refresh the filter routing themselves. The default rule needs this
        // call, which also runs when pushDefaultRule returned early.
        co_await client_.refreshFilterRouting();
    }
}

} // namespace muvelo

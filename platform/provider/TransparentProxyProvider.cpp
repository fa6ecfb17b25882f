/*
 * Gives a provider its defaults: messages get an empty reply, sleep completes without work, and
 * flows are declined. What the provider runs in arrives through attach and is read under mutex_,
 * since the host calls in from several threads. Network settings pass a status check, then
 * validation, then go to the sink.
 */
#include "platform/provider/TransparentProxyProvider.h"

#include "platform/runtime/Executor.h"

namespace muvelo::platform::provider {

TransparentProxyProviderBase::TransparentProxyProviderBase() = default;
TransparentProxyProviderBase::~TransparentProxyProviderBase() = default;

void TransparentProxyProviderBase::handleAppMessage(Bytes, MessageCompletion completion) {
    if (completion) {
        runtime::Executor::shared().async([completion] { completion(std::nullopt); });
    }
}

void TransparentProxyProviderBase::sleep(std::function<void()> completion) {
    runtime::Executor::shared().async(std::move(completion));
}

void TransparentProxyProviderBase::wake() {}

bool TransparentProxyProviderBase::handleNewFlow(const std::shared_ptr<AppProxyTCPFlow>&) { return false; }

bool TransparentProxyProviderBase::handleNewUDPFlow(const std::shared_ptr<AppProxyUDPFlow>&, const HostEndpoint&) {
    return false;
}

void TransparentProxyProviderBase::setTunnelNetworkSettings(std::optional<TransparentProxyNetworkSettings> settings,
                                                            ErrorCompletion completion) {
    // The outcome, the sink's included, takes this hop to the shared executor, so the completion
    // does not run on the sink's thread. An empty completion is allowed.
    auto post = [completion](std::optional<ProviderError> error) {
        runtime::Executor::shared().async([completion, error = std::move(error)] {
            if (completion) completion(error);
        });
    };
    Context context;
    {
        // Copied out so that status() and apply() run without mutex_: either may call back into a
        // method that locks it, and the mutex is not recursive.
        std::lock_guard lock(mutex_);
        context = context_;
    }
    const VPNStatus status = context.status ? context.status() : VPNStatus::connected;
    // This covers removals too: with the status at disconnecting, even a call without settings
    // gets networkSettingsFailed and does not reach the sink.
    if (status != VPNStatus::connecting && status != VPNStatus::connected) {
        post(tunnelProviderError(TunnelProviderErrorCode::networkSettingsFailed, "The tunnel is not running"));
        return;
    }
    if (settings) {
        if (auto invalid = settings->validate()) {
            post(std::move(invalid));
            return;
        }
    }
    if (!context.networkSettings) {
        post(std::nullopt);
        return;
    }
    context.networkSettings->apply(settings, post);
}

TunnelProviderProtocol TransparentProxyProviderBase::protocolConfiguration() const {
    std::lock_guard lock(mutex_);
    return context_.protocolConfiguration;
}

bool TransparentProxyProviderBase::servesLocalProxy() const {
    std::lock_guard lock(mutex_);
    return context_.localProxy;
}

void TransparentProxyProviderBase::attach(Context context) {
    std::lock_guard lock(mutex_);
    context_ = std::move(context);
}

} // namespace muvelo::platform::provider

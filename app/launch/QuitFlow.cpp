#include "app/launch/QuitFlow.h"

#include "app/extension/ExtensionManager.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/launch/LaunchAlerts.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Task.h"
#include "shared/runtime/ResumeGate.h"

namespace muvelo {

namespace {

class LiveQuitServices final : public QuitServices {
public:
    LiveQuitServices(ExtensionManager& manager, LiveExtensionPlatform& platform) : manager_(manager), platform_(platform) {}

    bool proxyRunning() override { return manager_.state() == ExtensionState::running; }

    int askWhetherToKeepTheProxy() override {
        std::vector<QAbstractButton*> buttons;
        std::unique_ptr<QMessageBox> box =
            makeAlertBox(QMessageBox::Warning, quitConfirmationContent(AppLanguage::currentChoice()), &buttons);
        box->exec();
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            if (box->clickedButton() == buttons[i]) return int(i);
        }
        return -1;
    }

    asio::awaitable<void> stopProxy() override { co_await manager_.startStop().stopAndSettle(false); }

    asio::awaitable<void> endAppStartedCore() override {
        auto begin = [&platform = platform_](GatedContinuation<bool> continuation) {
            platform.endAppStartedHost([continuation](bool ended) { continuation.resume(ended); });
        };
        co_await withGatedThrowingContinuation<bool>(begin);
    }

    void keepCore() override {
        if (!platform_.keepAppStartedHost()) AppLog::extension().info("Quit keeping the proxy: MuveloCore was not started by this app");
    }

    void quit() override { quitNow(); }

private:
    ExtensionManager& manager_;
    LiveExtensionPlatform& platform_;
};

} // namespace

void confirmQuit(std::shared_ptr<QuitServices> services) {
    if (!services->proxyRunning()) {
        platform::runtime::Task<void>::spawn(MainActor::current().executor(),
                                             [services]() -> asio::awaitable<void> { co_await endCoreAndQuit(services); });
        return;
    }
    switch (services->askWhetherToKeepTheProxy()) {
    case 0:
        services->keepCore();
        services->quit();
        break;
    case 1:
        platform::runtime::Task<void>::spawn(MainActor::current().executor(),
                                             [services]() -> asio::awaitable<void> { co_await stopProxyAndQuit(services); });
        break;
    default: break;
    }
}

asio::awaitable<void> stopProxyAndQuit(std::shared_ptr<QuitServices> services) {
    co_await services->stopProxy();
    co_await endCoreAndQuit(services);
}

asio::awaitable<void> endCoreAndQuit(std::shared_ptr<QuitServices> services) {
    co_await services->endAppStartedCore();
    services->quit();
}

std::shared_ptr<QuitServices> liveQuitServices(ExtensionManager& manager, LiveExtensionPlatform& platform) {
    return std::make_shared<LiveQuitServices>(manager, platform);
}

} // namespace muvelo

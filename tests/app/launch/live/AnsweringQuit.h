#pragma once

// The app's live quit with its confirmation answered by the test: every step the app's own, the
// question answered with `answer` (the button's index), the end of the app the test's to say.

#include "app/extension/ExtensionManager.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/launch/QuitFlow.h"

#include <memory>

namespace muvelo {

struct AnsweringQuit : QuitServices {
    std::shared_ptr<QuitServices> live;
    int answer;

    AnsweringQuit(ExtensionManager& manager, LiveExtensionPlatform& platform, int answer)
        : live(liveQuitServices(manager, platform)), answer(answer) {}
    bool proxyRunning() override { return live->proxyRunning(); }
    int askWhetherToKeepTheProxy() override { return answer; }
    asio::awaitable<void> stopProxy() override { co_await live->stopProxy(); }
    asio::awaitable<void> endAppStartedCore() override { co_await live->endAppStartedCore(); }
    void keepCore() override { live->keepCore(); }
};

} // namespace muvelo

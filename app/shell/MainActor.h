#pragma once

// The main actor is the Qt GUI thread. Main-actor tasks are coroutines spawned on `MainActor`'s
// executor; everything that waits reads the actor's clock, so that tests run the app's polls, sleeps
// and deadlines in virtual time (platform/runtime/testing/VirtualTimeExecutor) instead of sleeping.

#include "platform/runtime/Awaitable.h"
#include "platform/runtime/Clock.h"

class QObject;

namespace muvelo {

class MainActor {
public:
    MainActor(asio::any_io_executor executor, platform::runtime::Clock& clock) noexcept
        : executor_(std::move(executor)), clock_(&clock) {}

    const asio::any_io_executor& executor() const noexcept { return executor_; }
    platform::runtime::Clock& clock() const noexcept { return *clock_; }

    // The installed main actor; before any install, the main queue and the system clocks.
    static MainActor current();
    // Makes `actor` the current one (a test installs its virtual-time executor and clock).
    static void install(MainActor actor);

private:
    asio::any_io_executor executor_;
    platform::runtime::Clock* clock_;
};

// The live main actor: platform::runtime::MainQueue routed through queued QMetaObject::invokeMethod
// calls on the thread of `guiObject` (the application object), so post and dispatch both run later on
// the GUI thread, in order, and descriptors watched by socket notifiers of that thread (the host
// client reads its replies there). Installs and returns the actor with the system clocks (continuous
// sleeps on CLOCK_BOOTTIME).
class MainActorExecutor {
public:
    static MainActor install(QObject* guiObject);
};

} // namespace muvelo

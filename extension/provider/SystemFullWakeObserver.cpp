#include "extension/provider/SystemFullWakeObserver.h"

#include "shared/logging/PubLog.h"

#include <utility>

namespace muvelo {

SystemFullWakeObserver::SystemFullWakeObserver(Register registerForPower) : register_(std::move(registerForPower)) {}

SystemFullWakeObserver& SystemFullWakeObserver::shared() {
    static SystemFullWakeObserver* const observer = new SystemFullWakeObserver(
        [](std::function<void(PowerMessage, std::uint64_t)>) { return std::optional<Registration>(); });
    return *observer;
}

void SystemFullWakeObserver::start(std::function<void()> handler) {
    {
        std::lock_guard lock(lock_);
        handler_ = std::move(handler);
    }
    // One registration at a time; a second start waits for the first to finish.
    std::lock_guard registering(registering_);
    if (isRegistered()) return;
    auto registration = register_ ? register_([this](PowerMessage message, std::uint64_t argument) {
        handlePowerMessage(message, argument);
    })
                                  : std::nullopt;
    if (!registration) {
        PubLog::lifecycle().warning(
            "System power notifications unavailable: a wake resets the network-scoped state at once, dark wakes included");
        return;
    }
    {
        std::lock_guard lock(lock_);
        registration_ = std::move(registration);
    }
    PubLog::lifecycle().infoPowerNotificationsRegistered();
}

bool SystemFullWakeObserver::isRegistered() const {
    std::lock_guard lock(lock_);
    return registration_.has_value();
}

void SystemFullWakeObserver::handlePowerMessage(PowerMessage message, std::uint64_t argument) {
    switch (message) {
    case PowerMessage::canSystemSleep:
    case PowerMessage::systemWillSleep: {
        std::function<void(std::uint64_t)> allow;
        {
            std::lock_guard lock(lock_);
            if (registration_) allow = registration_->allowPowerChange;
        }
        if (allow) allow(argument);
        return;
    }
    case PowerMessage::systemHasPoweredOn: {
        PubLog::lifecycle().infoSystemFullyAwake();
        std::function<void()> handler;
        {
            std::lock_guard lock(lock_);
            handler = handler_;
        }
        if (handler) handler();
        return;
    }
    case PowerMessage::systemWillNotSleep:
    case PowerMessage::systemWillPowerOn:
    case PowerMessage::other: return;
    }
}

} // namespace muvelo

/*
 * Turns power messages into two actions: a sleep is acknowledged at once, and a full wake calls
 * the handler given by the latest start. Messages pass from the registration through a shared
 * Delivery, which drops them once the observer is gone, to handlePowerMessage. The logind
 * registration numbers each sleep, because a message carries only an integer, and keeps the
 * matching acknowledgement until that number comes back.
 */
#include "extension/provider/SystemFullWakeObserver.h"

#include "platform/host/PowerEvents.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/logging/PubLog.h"

#include <map>
#include <memory>
#include <utility>

namespace muvelo {

namespace {

// logind's sleep and wake as power messages: a sleep is a "will sleep" whose argument names the
// acknowledgement that lets it go ahead; every wake is a full one (there are no dark wakes).
std::optional<SystemFullWakeObserver::Registration> fullWakeRegisterWithLogind(
    const std::optional<std::string>& busAddress,
    std::function<void(SystemFullWakeObserver::PowerMessage, std::uint64_t)> onMessage) {
    using Message = SystemFullWakeObserver::PowerMessage;
    // Shared by both handlers and by the acknowledgement, so it lives as long as the last of them.
    struct Pending {
        std::mutex lock;
        std::uint64_t next = 0;
        std::map<std::uint64_t, std::function<void()>> allows;
    };
    auto pending = std::make_shared<Pending>();
    platform::host::PowerEvents::Handlers handlers;
    handlers.willSleep = [pending, onMessage](std::function<void()> allow) {
        std::uint64_t argument = 0;
        {
            std::lock_guard lock(pending->lock);
            // Counts up before use: the first sleep gets 1, the second 2. The wake message below
            // passes 0, which no sleep gets.
            argument = ++pending->next;
            pending->allows[argument] = std::move(allow);
        }
        // Has to run after the lock is released: the observer acknowledges from within this call,
        // and allowPowerChange takes the same lock.
        onMessage(Message::systemWillSleep, argument);
    };
    handlers.didWake = [pending, onMessage] {
        {
            std::lock_guard lock(pending->lock);
            // Acknowledgements still waiting belong to a sleep that is over. A late
            // allowPowerChange with such a number finds no entry and does nothing.
            pending->allows.clear();
        }
        onMessage(Message::systemHasPoweredOn, 0);
    };
    // Created once for the process and deliberately not destroyed, so it outlives every
    // subscription that delivers on it.
    static const platform::runtime::SerialQueue* const queue =
        new platform::runtime::SerialQueue("com.ravik.Muvelo.MuveloCore.power");
    auto events = platform::host::PowerEvents::subscribe(std::move(handlers), *queue, busAddress);
    if (!events) return std::nullopt;
    SystemFullWakeObserver::Registration registration;
    registration.subscription = std::move(events);
    registration.allowPowerChange = [pending](std::uint64_t argument) {
        std::function<void()> allow;
        {
            std::lock_guard lock(pending->lock);
            if (auto it = pending->allows.find(argument); it != pending->allows.end()) {
                // Taken out and erased before it is called, so that one number acknowledges at
                // most once and the call runs unlocked.
                allow = std::move(it->second);
                pending->allows.erase(it);
            }
        }
        if (allow) allow();
    };
    return registration;
}

} // namespace

SystemFullWakeObserver::SystemFullWakeObserver(Register registerForPower)
    : register_(std::move(registerForPower)), delivery_(std::make_shared<Delivery>()) {
    delivery_->observer = this;
}

SystemFullWakeObserver::~SystemFullWakeObserver() {
    // Deliveries hold this lock while the observer handles a message, so this waits for one in
    // progress. A handler must therefore not destroy the observer itself: its thread would wait
    // for a lock it already holds.
    std::lock_guard lock(delivery_->lock);
    delivery_->observer = nullptr;
}

SystemFullWakeObserver::Register SystemFullWakeObserver::logindRegistration(std::optional<std::string> busAddress) {
    return [busAddress](std::function<void(PowerMessage, std::uint64_t)> onMessage) {
        return fullWakeRegisterWithLogind(busAddress, std::move(onMessage));
    };
}

void SystemFullWakeObserver::start(std::function<void()> handler) {
    {
        std::lock_guard lock(lock_);
        handler_ = std::move(handler);
    }
    // One registration at a time; a second start waits for the first to finish.
    std::lock_guard registering(registering_);
    // The handler was replaced above in any case, so for a registered observer a further start
    // only changes who hears of the next wake.
    if (isRegistered()) return;
    auto deliver = [delivery = delivery_](PowerMessage message, std::uint64_t argument) {
        std::lock_guard lock(delivery->lock);
        if (delivery->observer) delivery->observer->handlePowerMessage(message, argument);
    };
    // A missing register function counts as a failed registration. A later start tries again,
    // since only success fills registration_.
    auto registration = register_ ? register_(std::move(deliver)) : std::nullopt;
    if (!registration) {
        // The usual case without a system bus or logind (containers, minimal systems): said once,
        // and not as an error.
        if (!unavailableSaid_) {
            unavailableSaid_ = true;
            PubLog::lifecycle().info(
                "System power notifications unavailable: a wake resets the network-scoped state at once, dark wakes "
                "included");
        }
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
            // Copied under the lock and called outside it, so the handler may call start or
            // isRegistered without blocking on lock_.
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

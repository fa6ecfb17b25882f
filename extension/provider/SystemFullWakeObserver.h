#pragma once

// Follows the system's power messages: lets every sleep proceed, and on a full wake (not a dark
// one) calls the handler the running tunnel gave it. Registration happens once per observer and
// ends with it; when it fails, the provider's wake entry resets on every wake instead.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace muvelo {

class SystemFullWakeObserver {
public:
    enum class PowerMessage { canSystemSleep, systemWillSleep, systemWillNotSleep, systemWillPowerOn, systemHasPoweredOn, other };
    // What a successful registration gives: the acknowledgement that lets a sleep go ahead.
    struct Registration {
        std::function<void(std::uint64_t argument)> allowPowerChange;
        // What keeps the messages coming; they stop when it goes.
        std::shared_ptr<void> subscription;
    };
    // Registers `onMessage` for the system's power messages; none when they are unavailable.
    using Register =
        std::function<std::optional<Registration>(std::function<void(PowerMessage, std::uint64_t argument)> onMessage)>;

    explicit SystemFullWakeObserver(Register registerForPower);
    // Ends its registration; a message delivered meanwhile reaches nothing, one being handled is
    // waited for.
    ~SystemFullWakeObserver();
    SystemFullWakeObserver(const SystemFullWakeObserver&) = delete;
    SystemFullWakeObserver& operator=(const SystemFullWakeObserver&) = delete;
    // Power messages from logind on the system bus, or on the bus at `busAddress`: a sleep is a "will
    // sleep" that waits for its acknowledgement, every wake a full one; without a system bus or logind
    // the observer stays unregistered and every wake resets.
    static Register logindRegistration(std::optional<std::string> busAddress = std::nullopt);

    // Replaces the handler, then registers unless already registered (blocking until it is done).
    void start(std::function<void()> handler);
    bool isRegistered() const;
    void handlePowerMessage(PowerMessage message, std::uint64_t argument);

private:
    // The registration's way in: it reaches the observer only while the observer lives.
    struct Delivery {
        std::mutex lock;
        SystemFullWakeObserver* observer = nullptr;
    };

    Register register_;
    std::shared_ptr<Delivery> delivery_;
    mutable std::mutex lock_;
    std::optional<Registration> registration_;
    std::function<void()> handler_;
    std::mutex registering_;
    bool unavailableSaid_ = false;  // under registering_
};

} // namespace muvelo

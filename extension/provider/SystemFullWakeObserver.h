#pragma once

// Follows the system's power messages: lets every sleep proceed, and on a full wake (not a dark
// one) calls the handler the running tunnel gave it. Registration happens once per process; when
// it fails, the provider's wake entry resets on every wake instead.

#include <cstdint>
#include <functional>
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
    };
    // Registers `onMessage` for the system's power messages; none when they are unavailable.
    using Register =
        std::function<std::optional<Registration>(std::function<void(PowerMessage, std::uint64_t argument)> onMessage)>;

    explicit SystemFullWakeObserver(Register registerForPower);
    // Power messages from logind on the system bus, or on the bus at `busAddress`: a sleep is a "will
    // sleep" that waits for its acknowledgement, every wake a full one.
    static Register logindRegistration(std::optional<std::string> busAddress = std::nullopt);
    // Made on first use, never freed; its power messages come from logind. Without a system bus or
    // logind it stays unregistered and every wake resets.
    static SystemFullWakeObserver& shared();

    // Replaces the handler, then registers unless already registered (blocking until it is done).
    void start(std::function<void()> handler);
    bool isRegistered() const;
    void handlePowerMessage(PowerMessage message, std::uint64_t argument);

private:
    Register register_;
    mutable std::mutex lock_;
    std::optional<Registration> registration_;
    std::function<void()> handler_;
    std::mutex registering_;
    bool unavailableSaid_ = false;  // under registering_
};

} // namespace muvelo

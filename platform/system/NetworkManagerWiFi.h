#pragma once

// The name of the Wi-Fi network this computer is joined to, as NetworkManager tells it over D-Bus: the
// active access point of the first wireless device that has one. Every call waits at most the timeout
// given; without NetworkManager, a wireless device or a network the answer is none.

#include <chrono>
#include <optional>
#include <string>

struct sd_bus;
struct sd_bus_slot;

namespace muvelo::platform::system {

class NetworkManagerWiFi {
public:
    // The system bus when `busAddress` is empty (tests give a bus of their own).
    explicit NetworkManagerWiFi(std::string busAddress = "",
                                std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    ~NetworkManagerWiFi();
    NetworkManagerWiFi(const NetworkManagerWiFi&) = delete;
    NetworkManagerWiFi& operator=(const NetworkManagerWiFi&) = delete;

    // The network's name (its bytes as UTF-8; names that are not valid UTF-8 give none).
    std::optional<std::string> readSSID();
    // Whether a wireless device was found at the last read.
    bool hadWiFiDevice() const noexcept { return hadWiFiDevice_; }

    // Waits at most `timeout` for NetworkManager to tell that a property of one of its objects changed
    // (its PropertiesChanged signal: a device joined or left a network, an access point was renamed);
    // true when one came. It listens from its first call on; without a bus it waits nothing.
    bool waitForChange(std::chrono::milliseconds timeout);
    // Whether a connection to the bus is open now.
    bool isConnected() const noexcept { return bus_ != nullptr; }

private:
    bool connect();

    std::string busAddress_;
    std::chrono::milliseconds timeout_;
    sd_bus* bus_ = nullptr;
    ::sd_bus_slot* changeMatch_ = nullptr;
    bool changed_ = false;
    bool hadWiFiDevice_ = false;
};

} // namespace muvelo::platform::system

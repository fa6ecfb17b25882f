#pragma once

// The name of the Wi-Fi network this computer is joined to, as NetworkManager tells it over D-Bus: the
// active access point of the first wireless device that has one. Every call waits at most the timeout
// given; without NetworkManager, a wireless device or a network the answer is none.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
    // true when one came. It listens from its first call on; without a bus it waits nothing. A
    // readable `wake` descriptor (an eventfd the caller writes to stop) ends the wait early with false.
    bool waitForChange(std::chrono::milliseconds timeout, int wake = -1);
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

// Follows NetworkManager's property changes on a thread of its own: `changed` runs there after each
// one, handed the watch's own reader (its connection is the watch's). Without a bus it tries again
// every few seconds. Releasing it stops the thread at once and waits for a running `changed`.
class NetworkManagerChangeWatch {
public:
    NetworkManagerChangeWatch(std::string busAddress, std::function<void(NetworkManagerWiFi&)> changed);
    ~NetworkManagerChangeWatch();
    NetworkManagerChangeWatch(const NetworkManagerChangeWatch&) = delete;
    NetworkManagerChangeWatch& operator=(const NetworkManagerChangeWatch&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable stopping_;
    bool stopped_ = false;
    int wake_ = -1;
    std::thread thread_;
};

} // namespace muvelo::platform::system

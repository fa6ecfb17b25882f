/*
 * Reads the name of the connected Wi-Fi network from NetworkManager over D-Bus and waits for its
 * property-change signals. NetworkManagerWiFi connects on first use; waitForChange and readSSID
 * drop a broken connection together with its signal match, and the next call connects again.
 * NetworkManagerChangeWatch runs such a reader on a thread of its own, calls back on that thread
 * after a change, and stops it through a flag, a condition variable and an eventfd together.
 */
#include "platform/system/NetworkManagerWiFi.h"

#include <systemd/sd-bus.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <vector>

namespace muvelo::platform::system {

namespace {

constexpr const char* nmService = "org.freedesktop.NetworkManager";
constexpr const char* nmPath = "/org/freedesktop/NetworkManager";
constexpr std::size_t deviceLimit = 64;
constexpr std::size_t ssidLimit = 32; // the longest name 802.11 allows
constexpr std::uint32_t wifiDeviceType = 2;

// Decodes each sequence to its code point, so that overlong forms, surrogates and values past
// 10FFFF are refused as well as bad bytes. E2 82 AC gives 2, then 82, then 20AC, which is above
// the three-byte minimum of 800 and passes; C0 80 decodes to 0, below 80, and fails.
bool isUTF8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { extra = 1; code = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; code = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; code = c & 0x07; }
        else return false;
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            code = (code << 6) | (d & 0x3F);
        }
        const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (code < least[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::optional<std::string> objectProperty(sd_bus* bus, const char* path, const char* interface, const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::optional<std::string> out;
    if (sd_bus_get_property(bus, nmService, path, interface, name, &error, &reply, "o") >= 0) {
        const char* value = nullptr;
        // `value` points into the reply, so it is copied out before the reply is released.
        if (sd_bus_message_read(reply, "o", &value) > 0 && value) out = value;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return out;
}

} // namespace

NetworkManagerWiFi::NetworkManagerWiFi(std::string busAddress, std::chrono::milliseconds timeout)
    : busAddress_(std::move(busAddress)), timeout_(timeout) {}

NetworkManagerWiFi::~NetworkManagerWiFi() {
    if (changeMatch_) sd_bus_slot_unref(changeMatch_);
    if (bus_) sd_bus_flush_close_unref(bus_);
}

namespace {

// The flag it is handed is the reader's own "a change came".
int networkManagerPropertiesChanged(sd_bus_message*, void* changed, sd_bus_error*) {
    *static_cast<bool*>(changed) = true;
    return 0;
}

} // namespace

// True means a change arrived, however many signals were queued. False covers the deadline, a
// readable `wake` and a failure alike; with a negative `wake` only the bus is waited on.
bool NetworkManagerWiFi::waitForChange(std::chrono::milliseconds timeout, int wake) {
    if (!connect()) return false;
    if (!changeMatch_) {
        // NetworkManager's own objects only, so the other services' property changes do not wake this.
        const char* rule = "type='signal',sender='org.freedesktop.NetworkManager',interface='org.freedesktop.DBus.Properties',"
                           "member='PropertiesChanged',path_namespace='/org/freedesktop/NetworkManager'";
        // The slot keeps the address of `changed_`, so this object must stay where it is while the
        // match exists.
        if (sd_bus_add_match(bus_, &changeMatch_, rule, &networkManagerPropertiesChanged, &changed_) < 0) {
            changeMatch_ = nullptr;
            return false;
        }
    }
    // Cleared before the queue is processed: a signal still queued from before this call sets it
    // again below.
    changed_ = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int processed = 0;
        while ((processed = sd_bus_process(bus_, nullptr)) > 0) {
        }
        if (processed < 0) {
            // A broken connection is made afresh, with a new match, at the next call.
            sd_bus_slot_unref(changeMatch_);
            changeMatch_ = nullptr;
            sd_bus_flush_close_unref(bus_);
            bus_ = nullptr;
            return false;
        }
        if (changed_) return true;
        // The cast drops the fraction and the poll below adds 1 ms: 7.6 ms left becomes 7, then a
        // wait of 8, so a full wait ends past the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const int events = sd_bus_get_events(bus_);
        pollfd descriptors[2] = {{sd_bus_get_fd(bus_), static_cast<short>(events < 0 ? POLLIN : events), 0}, {wake, POLLIN, 0}};
        // sd-bus's own deadline (a reply it waits for) shortens the wait; it is rare on this connection.
        int waitMilliseconds = static_cast<int>(left.count() + 1);
        std::uint64_t busDeadline = 0;
        if (sd_bus_get_timeout(bus_, &busDeadline) >= 0 && busDeadline != UINT64_MAX) waitMilliseconds = std::min(waitMilliseconds, 10);
        if (poll(descriptors, wake >= 0 ? 2 : 1, waitMilliseconds) < 0 && errno != EINTR) return false;
        // `wake` is not read here, so it stays readable and interrupts the next wait too.
        if (wake >= 0 && (descriptors[1].revents & POLLIN)) return false;
    }
}

bool NetworkManagerWiFi::connect() {
    if (bus_) return true;
    sd_bus* bus = nullptr;
    int result = 0;
    if (busAddress_.empty()) {
        result = sd_bus_open_system(&bus);
    } else {
        result = sd_bus_new(&bus);
        if (result >= 0) result = sd_bus_set_address(bus, busAddress_.c_str());
        // An explicit address leads to a bus daemon, so the client handshake must be asked for
        // before the start; sd_bus_open_system arranges that itself.
        if (result >= 0) result = sd_bus_set_bus_client(bus, 1);
        if (result >= 0) result = sd_bus_start(bus);
    }
    if (result < 0) {
        if (bus) sd_bus_unref(bus);
        return false;
    }
    // sd-bus counts in microseconds: 2000 ms becomes 2000000.
    sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(timeout_.count()) * 1000);
    bus_ = bus;
    return true;
}

std::optional<std::string> NetworkManagerWiFi::readSSID() {
    hadWiFiDevice_ = false;
    if (!connect()) return std::nullopt;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::vector<std::string> devices;
    if (sd_bus_call_method(bus_, nmService, nmPath, nmService, "GetDevices", &error, &reply, "") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "o") > 0) {
        const char* path = nullptr;
        while (devices.size() < deviceLimit && sd_bus_message_read(reply, "o", &path) > 0) devices.emplace_back(path);
    }
    sd_bus_message_unref(reply);
    // Of the call's errors, only these two cost the connection. Another one, such as
    // NetworkManager not running, leaves an empty device list and ends in none.
    const bool lost = sd_bus_error_has_name(&error, SD_BUS_ERROR_NO_REPLY) || sd_bus_error_has_name(&error, SD_BUS_ERROR_DISCONNECTED);
    sd_bus_error_free(&error);
    if (lost || sd_bus_is_open(bus_) <= 0) {
        // A connection that timed out or broke is made afresh at the next read.
        if (changeMatch_) sd_bus_slot_unref(changeMatch_);
        changeMatch_ = nullptr;
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
        return std::nullopt;
    }
    for (const std::string& device : devices) {
        std::uint32_t type = 0;
        sd_bus_error typeError = SD_BUS_ERROR_NULL;
        const int got = sd_bus_get_property_trivial(bus_, nmService, device.c_str(), "org.freedesktop.NetworkManager.Device",
                                                    "DeviceType", &typeError, 'u', &type);
        sd_bus_error_free(&typeError);
        if (got < 0 || type != wifiDeviceType) continue;
        // Set before the access point is looked up, so a Wi-Fi device without a connection differs
        // from no Wi-Fi device.
        hadWiFiDevice_ = true;
        const auto accessPoint = objectProperty(bus_, device.c_str(), "org.freedesktop.NetworkManager.Device.Wireless",
                                                "ActiveAccessPoint");
        // "/" stands for no object: this device is not connected, so the next one is tried.
        if (!accessPoint || *accessPoint == "/") continue;
        sd_bus_error ssidError = SD_BUS_ERROR_NULL;
        sd_bus_message* ssidReply = nullptr;
        std::optional<std::string> ssid;
        if (sd_bus_get_property(bus_, nmService, accessPoint->c_str(), "org.freedesktop.NetworkManager.AccessPoint", "Ssid",
                                &ssidError, &ssidReply, "ay") >= 0) {
            const void* bytes = nullptr;
            std::size_t size = 0;
            if (sd_bus_message_read_array(ssidReply, 'y', &bytes, &size) >= 0 && size <= ssidLimit) {
                // An SSID is raw bytes, so it is checked before it counts as text. An empty one
                // gives an empty string, not none.
                std::string text = size ? std::string(static_cast<const char*>(bytes), size) : std::string();
                if (isUTF8(text)) ssid = std::move(text);
            }
        }
        sd_bus_message_unref(ssidReply);
        sd_bus_error_free(&ssidError);
        // The first device with an access point settles the answer, even when its name could not
        // be read.
        return ssid;
    }
    return std::nullopt;
}

namespace {

// Each wait for a change ends by then; a stop wakes it at once.
constexpr std::chrono::milliseconds changeWatchWait{1000};
// Without a bus, the next try to reach NetworkManager.
constexpr std::chrono::seconds changeWatchReconnect{5};

} // namespace

NetworkManagerChangeWatch::NetworkManagerChangeWatch(std::string busAddress, std::function<void(NetworkManagerWiFi&)> changed)
    : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this, busAddress = std::move(busAddress), changed = std::move(changed)] {
        NetworkManagerWiFi reader(busAddress);
        while (true) {
            {
                std::lock_guard lock(mutex_);
                if (stopped_) return;
            }
            if (reader.waitForChange(changeWatchWait, wake_)) {
                // Runs on this thread without the lock, so a slow callback delays the destructor's
                // join. It must not destroy the watch, since the thread would then join itself.
                changed(reader);
                continue;
            }
            // Without a bus waitForChange returns at once, so this pause keeps the loop from
            // spinning; a stop cuts it short.
            if (!reader.isConnected()) {
                std::unique_lock lock(mutex_);
                stopping_.wait_for(lock, changeWatchReconnect, [this] { return stopped_; });
            }
        }
    });
}

NetworkManagerChangeWatch::~NetworkManagerChangeWatch() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    // The thread may be in either wait: the notification ends the reconnect pause, the eventfd
    // write ends the poll.
    stopping_.notify_all();
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    // Closed after the join, because the thread may poll the descriptor until then.
    if (wake_ >= 0) close(wake_);
}

} // namespace muvelo::platform::system

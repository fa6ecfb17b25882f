/*
 * Answers D-Bus calls about one device from two values, type_ and name_, which a test may change
 * while the fake runs. The constructor connects, registers four interfaces on three object paths,
 * takes the service name and then starts the thread that dispatches calls to the static handlers.
 * mutex_ is held during dispatch and in set() and tellActiveAccessPointChanged(), so the handlers
 * read both values under it. set() sends nothing by itself: to announce a change, call it first
 * and tellActiveAccessPointChanged() after it.
 */
#pragma once

// Header-only; include as "tests/support/FakeNetworkManager.h". NetworkManager's objects on a test's
// own bus: one device whose active access point names a network, and the property-change signal it
// sends when that changes.

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace muvelo::testsupport {

// NetworkManager's objects: one device of a given type whose active access point has the given name
// bytes (none: no access point). Served on a thread of its own while it lives.
class FakeNetworkManager {
public:
    explicit FakeNetworkManager(const std::string& address) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        // Has to come before the start: it makes sd-bus greet the bus daemon and get a unique
        // name, which requesting a service name depends on.
        sd_bus_set_bus_client(bus_, 1);
        EXPECT_GE(sd_bus_start(bus_), 0);
        // The tables are static because sd-bus keeps pointing at them while the objects are
        // registered. The handlers find their instance through the `this` given as userdata, which
        // a property offset of 0 leaves unchanged.
        static const sd_bus_vtable manager[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("GetDevices", "", "ao", &FakeNetworkManager::getDevices, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END};
        static const sd_bus_vtable device[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("DeviceType", "u", &FakeNetworkManager::deviceType, 0, 0),
            SD_BUS_VTABLE_END};
        static const sd_bus_vtable wireless[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("ActiveAccessPoint", "o", &FakeNetworkManager::activeAccessPoint, 0, 0),
            SD_BUS_VTABLE_END};
        static const sd_bus_vtable accessPoint[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("Ssid", "ay", &FakeNetworkManager::ssid, 0, 0),
            SD_BUS_VTABLE_END};
        EXPECT_GE(sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/NetworkManager",
                                           "org.freedesktop.NetworkManager", manager, this), 0);
        EXPECT_GE(sd_bus_add_object_vtable(bus_, nullptr, devicePath, "org.freedesktop.NetworkManager.Device", device, this), 0);
        EXPECT_GE(sd_bus_add_object_vtable(bus_, nullptr, devicePath, "org.freedesktop.NetworkManager.Device.Wireless",
                                           wireless, this), 0);
        EXPECT_GE(sd_bus_add_object_vtable(bus_, nullptr, accessPointPath, "org.freedesktop.NetworkManager.AccessPoint",
                                           accessPoint, this), 0);
        // Requested once the objects are in place, so a client that sees the name appear finds
        // them.
        EXPECT_GE(sd_bus_request_name(bus_, "org.freedesktop.NetworkManager", 0), 0);
        serving_ = std::thread([this] {
            while (!stop_) {
                {
                    // Handlers run inside sd_bus_process and so under this lock; one that locked
                    // mutex_ again would deadlock.
                    std::lock_guard lock(mutex_);
                    while (sd_bus_process(bus_, nullptr) > 0) {
                    }
                }
                // Waits up to 20000 microseconds (20 ms) outside the lock, so that other threads
                // can take mutex_ and stop_ is noticed soon.
                sd_bus_wait(bus_, 20000);
            }
        });
    }
    ~FakeNetworkManager() {
        stop_ = true;
        // The thread uses bus_, so it has to end before the bus is closed and freed.
        serving_.join();
        sd_bus_flush_close_unref(bus_);
    }

    void set(std::uint32_t type, std::optional<std::string> name) {
        std::lock_guard lock(mutex_);
        type_ = type;
        name_ = std::move(name);
    }
    // What NetworkManager sends when the device's active access point changes.
    void tellActiveAccessPointChanged() {
        std::lock_guard lock(mutex_);
        // The two zeros are the lengths of empty arrays: the signal names the interface but no
        // property or value, so a listener has to read ActiveAccessPoint again.
        EXPECT_GE(sd_bus_emit_signal(bus_, devicePath, "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
                                     "org.freedesktop.NetworkManager.Device.Wireless", 0, 0), 0);
        sd_bus_flush(bus_);
    }

private:
    static constexpr const char* devicePath = "/org/freedesktop/NetworkManager/Devices/3";
    static constexpr const char* accessPointPath = "/org/freedesktop/NetworkManager/AccessPoint/7";

    static int getDevices(sd_bus_message* m, void*, sd_bus_error*) {
        sd_bus_message* reply = nullptr;
        sd_bus_message_new_method_return(m, &reply);
        sd_bus_message_append(reply, "ao", 1, devicePath);
        const int r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }
    static int deviceType(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self, sd_bus_error*) {
        return sd_bus_message_append(reply, "u", static_cast<FakeNetworkManager*>(self)->type_);
    }
    static int activeAccessPoint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                                 sd_bus_error*) {
        // An object path cannot be empty, so "/" stands for no access point.
        return sd_bus_message_append(reply, "o", static_cast<FakeNetworkManager*>(self)->name_ ? accessPointPath : "/");
    }
    static int ssid(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self, sd_bus_error*) {
        const std::string name = static_cast<FakeNetworkManager*>(self)->name_.value_or("");
        // Sent by length as raw bytes, so a name holding a zero byte or invalid UTF-8 arrives
        // unchanged.
        return sd_bus_message_append_array(reply, 'y', name.data(), name.size());
    }

    sd_bus* bus_ = nullptr;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::thread serving_;
    std::uint32_t type_ = 2;
    std::optional<std::string> name_;
};

} // namespace muvelo::testsupport

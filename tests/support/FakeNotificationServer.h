/*
 * Records the Notify and CloseNotification calls a client makes and answers them, so that a test
 * can check what was shown and closed. Calls are dispatched inside serveUntil(), where the
 * handlers append to `received` and `closed`; with no second thread, nothing needs a lock. The
 * signals of invokeAction() and emitActionAs() are sent at once, without serving. Code under test
 * must not block the test's thread on a call to this server, as nobody would be left to answer it.
 */
#pragma once

// Header-only; include as "tests/support/FakeNotificationServer.h", beside tests/support/PrivateSessionBus.h.

#include "tests/support/Eventually.h"

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::testsupport {

// The desktop's side: org.freedesktop.Notifications on the private bus, served on the test's thread
// only while the test asks it to.
class FakeNotificationServer {
public:
    // One Notify call as notify() decoded it; the icon and the expiry time are not kept.
    struct Received {
        std::string appName;
        std::uint32_t replacesID = 0;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;
        // The "urgency" hint as sent; none when the hints held none.
        std::optional<std::uint8_t> urgency;
        // The id sent back to the caller, which is also the one to give invokeAction().
        std::uint32_t id = 0;
    };

    explicit FakeNotificationServer(const std::string& address) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        EXPECT_GE(sd_bus_start(bus_), 0);
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &FakeNotificationServer::notify, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("CloseNotification", "u", "", &FakeNotificationServer::closeNotification, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("GetServerInformation", "", "ssss", &FakeNotificationServer::serverInformation, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END};
        EXPECT_GE(sd_bus_add_object_vtable(bus_, nullptr, path, interface, vtable, this), 0);
        EXPECT_GE(sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0), 0);
    }
    ~FakeNotificationServer() { sd_bus_flush_close_unref(bus_); }

    // Serves the bus until `condition` holds.
    bool serveUntil(const std::function<bool()>& condition) {
        return eventually([&] {
            // Handles all that is queued before the condition is checked, so one round can take in
            // several calls; if it still fails, the wait sleeps up to 10 ms or until the bus has
            // something.
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            if (condition()) return true;
            sd_bus_wait(bus_, 10000);
            return false;
        });
    }

    void invokeAction(std::uint32_t id, const std::string& key) {
        sd_bus_emit_signal(bus_, path, interface, "ActionInvoked", "us", id, key.c_str());
        sd_bus_flush(bus_);
    }

    // The signal sent by a connection of its own that does not own the server's name.
    static void emitActionAs(const std::string& address, std::uint32_t id, const std::string& key) {
        sd_bus* other = nullptr;
        sd_bus_new(&other);
        sd_bus_set_address(other, address.c_str());
        sd_bus_set_bus_client(other, 1);
        EXPECT_GE(sd_bus_start(other), 0);
        EXPECT_GE(sd_bus_emit_signal(other, path, interface, "ActionInvoked", "us", id, key.c_str()), 0);
        // Flushes before closing, so a signal still in the queue is not lost with the connection.
        sd_bus_flush_close_unref(other);
    }

    // In order of arrival, one entry for each call, replacements included. Serving can grow the
    // vector, so don't keep references into it across serveUntil().
    std::vector<Received> received;
    std::vector<std::uint32_t> closed;

private:
    static constexpr const char* path = "/org/freedesktop/Notifications";
    static constexpr const char* interface = "org.freedesktop.Notifications";

    static int notify(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* server = static_cast<FakeNotificationServer*>(userdata);
        Received r;
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        // sd-bus has checked the call's signature against the vtable, so these reads only have to
        // follow its order. The strings point into the message and are copied below while it is
        // still alive.
        sd_bus_message_read(m, "susss", &app, &r.replacesID, &icon, &summary, &body);
        char** actions = nullptr;
        // sd-bus allocates the array and its strings for the caller, so both are freed here once
        // copied.
        sd_bus_message_read_strv(m, &actions);
        for (char** a = actions; a && *a; ++a) {
            r.actions.push_back(*a);
            free(*a);
        }
        free(actions);
        // The hints: the urgency byte is read, every other hint skipped.
        if (sd_bus_message_enter_container(m, 'a', "{sv}") > 0) {
            while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
                const char* key = nullptr;
                sd_bus_message_read(m, "s", &key);
                // An urgency that is not a byte fails to enter as "y", goes to the skip below and
                // leaves `urgency` none.
                if (key != nullptr && std::string(key) == "urgency" && sd_bus_message_enter_container(m, 'v', "y") > 0) {
                    std::uint8_t level = 0;
                    sd_bus_message_read(m, "y", &level);
                    r.urgency = level;
                    sd_bus_message_exit_container(m);
                } else {
                    // The value has to be consumed even when unwanted: sd-bus refuses to exit a
                    // container that has unread contents.
                    sd_bus_message_skip(m, "v");
                }
                sd_bus_message_exit_container(m);
            }
            sd_bus_message_exit_container(m);
        }
        r.appName = app;
        r.summary = summary;
        r.body = body;
        // A replacement keeps the id it names and uses up no new one: calls replacing 0, 0 and 1
        // get the ids 1, 2 and 1. The id to be replaced is not checked against earlier ones.
        r.id = r.replacesID ? r.replacesID : ++server->nextID_;
        server->received.push_back(r);
        return sd_bus_reply_method_return(m, "u", r.id);
    }

    static int serverInformation(sd_bus_message* m, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(m, "ssss", "fake", "muvelo-tests", "1", "1.2");
    }

    static int closeNotification(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* server = static_cast<FakeNotificationServer*>(userdata);
        std::uint32_t id = 0;
        sd_bus_message_read(m, "u", &id);
        // Recorded and signalled for any id, given out before or not. The signal is sent ahead of
        // the reply.
        server->closed.push_back(id);
        sd_bus_emit_signal(server->bus_, path, interface, "NotificationClosed", "uu", id, std::uint32_t{3});
        return sd_bus_reply_method_return(m, "");
    }

    sd_bus* bus_ = nullptr;
    std::uint32_t nextID_ = 0;
};

} // namespace muvelo::testsupport

/*
 * Plays the panel for a tray item: it takes registrations as the watcher, counts the item's change
 * signals, and reads or clicks the item through method calls. Everything runs on the caller's
 * thread through serveOnce(), which dispatches what the bus has queued and then runs the test's
 * `idle` function. The calls on an item go through call(), which sends without blocking and keeps
 * serving until the reply comes, so the item may live on the same thread if `idle` drives its
 * loop. The constructor does not take the watcher's name; until startWatcher() the test sees a
 * desktop without a tray.
 */
#pragma once

// Header-only; include as "tests/support/FakeStatusNotifierHost.h". A panel's side of the tray on a test's
// own bus: org.kde.StatusNotifierWatcher (which items register with) and the host that reads an item, clicks
// it and its menu. Served on the test's thread only while the test asks it to (`serveUntil`).

#include "tests/support/Eventually.h"

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace muvelo::testsupport {

// One node of the menu tree that menu() returns. A node left as constructed, with id 0 and no
// properties or children, is also what a failed read gives.
struct FakeMenuEntry {
    std::int32_t id = 0;
    // Every property as text: strings as they are, booleans and numbers in decimal.
    std::map<std::string, std::string> properties;
    std::vector<FakeMenuEntry> children;

    // Gives an empty string for a missing property too; look in `properties` to tell a missing one
    // from an empty one.
    std::string property(const std::string& name) const {
        const auto found = properties.find(name);
        return found == properties.end() ? std::string() : found->second;
    }
};

class FakeStatusNotifierHost {
public:
    // `idle` runs between rounds of serving (the test's own loops: Qt's events, an io_context).
    explicit FakeStatusNotifierHost(const std::string& address, std::function<void()> idle = {}) : idle_(std::move(idle)) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        EXPECT_GE(sd_bus_start(bus_), 0);
        // Static because sd-bus keeps pointing at the table while the object is registered. The
        // signal entries only describe the interface to introspection; sending is done by the emit
        // calls below.
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", &FakeStatusNotifierHost::registerItem, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", &FakeStatusNotifierHost::registerHost, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", &FakeStatusNotifierHost::hostRegistered, 0, 0),
            SD_BUS_PROPERTY("ProtocolVersion", "i", &FakeStatusNotifierHost::protocolVersion, 0, 0),
            SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
            SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
            SD_BUS_SIGNAL("StatusNotifierHostUnregistered", "", 0),
            SD_BUS_VTABLE_END};
        EXPECT_GE(sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", vtable, this), 0);
        // No sender is given, so signals from every item on the bus add to the same counter.
        // Without a slot to hold, the matches last as long as the connection, and their userdata
        // is the address of the counter itself.
        EXPECT_GE(sd_bus_match_signal(bus_, nullptr, nullptr, "/MenuBar", "com.canonical.dbusmenu", "LayoutUpdated",
                                      &FakeStatusNotifierHost::countSignal, &layoutUpdates_), 0);
        EXPECT_GE(sd_bus_match_signal(bus_, nullptr, nullptr, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "NewIcon",
                                      &FakeStatusNotifierHost::countSignal, &iconUpdates_), 0);
    }
    ~FakeStatusNotifierHost() { sd_bus_flush_close_unref(bus_); }
    // The bus holds `this` and the addresses of both counters, so the object must stay where it
    // was built.
    FakeStatusNotifierHost(const FakeStatusNotifierHost&) = delete;
    FakeStatusNotifierHost& operator=(const FakeStatusNotifierHost&) = delete;

    // Takes the watcher's name, as a panel starting does.
    bool startWatcher() { return sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0) >= 0; }
    // Gives it up, as a panel ending does.
    void stopWatcher() { sd_bus_release_name(bus_, "org.kde.StatusNotifierWatcher"); }
    // Whether the watcher has a host that draws the items (it has one unless told otherwise).
    void setHostRegistered(bool registered) {
        // Stored before the signal goes out, so a client that reads the property in response gets
        // the new value.
        hostRegistered_ = registered;
        sd_bus_emit_signal(bus_, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                           registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", "");
    }

    // Serves the bus until `condition` holds.
    bool serveUntil(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit = eventuallyLimit) {
        return eventually([&] {
            // Serves before checking, so the condition sees the effects of this round's messages
            // and of `idle`. Nothing here waits on the bus; the pace between rounds is left to
            // eventually().
            serveOnce();
            return condition();
        }, limit);
    }
    void serveOnce() {
        // Returns without waiting once nothing is left to handle. `idle_` runs after the
        // dispatching, not inside it, and must not serve this host again, since that would run
        // `idle_` once more without end.
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        if (idle_) idle_();
    }

    // The items registered so far, as the service names they gave.
    const std::vector<std::string>& registeredItems() const { return items_; }
    // Counts from construction on and is never reset, so a test compares the values before and
    // after a change. A signal is counted once it has been served, not when it was sent.
    int layoutUpdates() const { return layoutUpdates_; }
    int iconUpdates() const { return iconUpdates_; }

    // The panel's calls on the item `service`; each serves the bus until the item answers.
    bool activate(const std::string& service) {
        // True means that the item answered without an error. The two integers are the click's
        // position.
        return call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", [](sd_bus_message* m) {
            return sd_bus_message_append(m, "ii", 10, 10);
        }, nullptr);
    }
    std::string stringProperty(const std::string& service, const char* name) {
        std::string value;
        call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
             [name](sd_bus_message* m) { return sd_bus_message_append(m, "ss", "org.kde.StatusNotifierItem", name); },
             [&value](sd_bus_message* reply) {
                 // The read fails if the variant holds anything but a string, so an empty result
                 // can mean a failed call, another type or an empty property. The text belongs to
                 // the reply and is copied before that is released.
                 const char* text = nullptr;
                 if (sd_bus_message_read(reply, "v", "s", &text) >= 0 && text) value = text;
             });
        return value;
    }
    // The tool tip's two lines, "title\ntext".
    std::string toolTip(const std::string& service) {
        std::string value;
        call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
             [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", "org.kde.StatusNotifierItem", "ToolTip"); },
             [&value](sd_bus_message* reply) {
                 const char *icon = nullptr, *title = nullptr, *text = nullptr;
                 // The value is a structure of icon name, images, title and text, which can only
                 // be read in order, so the images are skipped to reach the texts. A tip with both
                 // texts empty gives "\n", while a failed call or another type gives an empty
                 // string. The containers are not exited because nothing is read after them.
                 if (sd_bus_message_enter_container(reply, 'v', "(sa(iiay)ss)") < 0) return;
                 if (sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss") < 0) return;
                 if (sd_bus_message_read(reply, "s", &icon) < 0 || sd_bus_message_skip(reply, "a(iiay)") < 0) return;
                 if (sd_bus_message_read(reply, "ss", &title, &text) >= 0) value = std::string(title) + "\n" + text;
             });
        return value;
    }
    // The icon's images: each one's width and its pixels' bytes.
    std::vector<std::pair<int, std::vector<std::uint8_t>>> pixmaps(const std::string& service) {
        std::vector<std::pair<int, std::vector<std::uint8_t>>> found;
        call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
             [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", "org.kde.StatusNotifierItem", "IconPixmap"); },
             [&found](sd_bus_message* reply) {
                 if (sd_bus_message_enter_container(reply, 'v', "a(iiay)") < 0) return;
                 if (sd_bus_message_enter_container(reply, 'a', "(iiay)") < 0) return;
                 // Enters one image per round and stops when the array is used up. The height is
                 // read to move past it but not kept: 22 by 22 with 1936 bytes becomes the pair
                 // (22, those 1936 bytes).
                 while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
                     std::int32_t width = 0, height = 0;
                     const void* bytes = nullptr;
                     std::size_t size = 0;
                     sd_bus_message_read(reply, "ii", &width, &height);
                     sd_bus_message_read_array(reply, 'y', &bytes, &size);
                     const auto* first = static_cast<const std::uint8_t*>(bytes);
                     // The bytes still belong to the reply, so they are copied into a vector of
                     // their own.
                     found.emplace_back(width, std::vector<std::uint8_t>(first, first + size));
                     sd_bus_message_exit_container(reply);
                 }
             });
        return found;
    }
    // The whole menu as GetLayout gives it.
    FakeMenuEntry menu(const std::string& service) {
        FakeMenuEntry root;
        call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
             [](sd_bus_message* m) {
                 // Asks for the children of entry 0 to any depth (-1). The null list below is
                 // written as an empty array, which asks for all properties instead of chosen
                 // ones.
                 int r = sd_bus_message_append(m, "ii", 0, -1);
                 if (r >= 0) r = sd_bus_message_append_strv(m, nullptr);
                 return r;
             },
             [&root](sd_bus_message* reply) {
                 std::uint32_t revision = 0;
                 // The revision comes before the tree in the reply, so it has to be read although
                 // its value is not used.
                 if (sd_bus_message_read(reply, "u", &revision) >= 0) readEntry(reply, root);
             });
        return root;
    }
    bool clickMenuEntry(const std::string& service, std::int32_t id) {
        return call(service, "/MenuBar", "com.canonical.dbusmenu", "Event", [id](sd_bus_message* m) {
            // The variant takes two arguments, its type "i" and its value 0; the final 0u is the
            // event's timestamp. The arguments are variadic, so their types have to match the
            // signature exactly.
            return sd_bus_message_append(m, "isvu", id, "clicked", "i", 0, 0u);
        }, nullptr);
    }

private:
    // Calls and serves the bus until the answer is in; false for an error answer.
    bool call(const std::string& service, const char* path, const char* interface, const char* member,
              const std::function<int(sd_bus_message*)>& append, const std::function<void(sd_bus_message*)>& read) {
        // `append` writes the arguments, and a negative result from it cancels the call. `read`
        // may be empty; it runs for a successful reply only, so after a failure the caller's
        // result keeps its initial value. It runs inside sd_bus_process, which cannot be entered
        // twice, so it must not make another call().
        sd_bus_message* message = nullptr;
        if (sd_bus_message_new_method_call(bus_, &message, service.c_str(), path, interface, member) < 0) return false;
        if (append(message) < 0) {
            sd_bus_message_unref(message);
            return false;
        }
        // Shared with the reply handler through its address. `done` ends the serving for any
        // reply, while `ok` stays false for an error.
        struct Answer {
            bool done = false;
            bool ok = false;
            const std::function<void(sd_bus_message*)>* read;
        } answer{false, false, &read};
        sd_bus_slot* slot = nullptr;
        // Asynchronous because a blocking call would keep `idle_` from running, and an item driven
        // by it could never reply. The timeout of 0 means sd-bus's default; when that passes, the
        // handler gets an error reply.
        const int r = sd_bus_call_async(bus_, &slot, message, [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
            auto* a = static_cast<Answer*>(userdata);
            a->done = true;
            a->ok = sd_bus_message_get_error(reply) == nullptr;
            if (a->ok && *a->read) (*a->read)(reply);
            return 0;
        }, &answer, 0);
        // sd-bus holds its own reference to the message while it needs it, so ours can go whether
        // or not the call was sent.
        sd_bus_message_unref(message);
        if (r < 0) return false;
        // The result is not needed: if the limit passes first, `ok` is still false.
        serveUntil([&] { return answer.done; });
        // Dropping the slot cancels a call still pending. Without this a late reply would write
        // into `answer` after this function had returned.
        sd_bus_slot_unref(slot);
        return answer.ok;
    }

    // Reads one entry, laid out as id, properties and children, and calls itself for each child.
    // The message must stand at the entry's structure and is left just after it, so every
    // container entered has to be exited in reverse order. If there is no such structure, `entry`
    // is left as it was.
    static void readEntry(sd_bus_message* m, FakeMenuEntry& entry) {
        if (sd_bus_message_enter_container(m, 'r', "ia{sv}av") <= 0) return;
        sd_bus_message_read(m, "i", &entry.id);
        sd_bus_message_enter_container(m, 'a', "{sv}");
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            const char* contents = nullptr;
            // The type of the value differs from property to property, and entering the variant
            // needs it, so it is looked up first without moving on.
            sd_bus_message_peek_type(m, nullptr, &contents);
            std::string value;
            sd_bus_message_enter_container(m, 'v', contents);
            if (std::string(contents) == "s") {
                const char* text = nullptr;
                sd_bus_message_read(m, "s", &text);
                value = text ? text : "";
            } else if (std::string(contents) == "b") {
                // sd-bus stores a boolean as a whole int, so a bool here would be overrun. True
                // becomes "1", the same text as the integer 1.
                int flag = 0;
                sd_bus_message_read(m, "b", &flag);
                value = flag ? "1" : "0";
            } else if (std::string(contents) == "i") {
                std::int32_t number = 0;
                sd_bus_message_read(m, "i", &number);
                value = std::to_string(number);
            } else {
                // Other types, such as the bytes of an icon, are passed over; the property is
                // still listed, with an empty text.
                sd_bus_message_skip(m, contents);
            }
            sd_bus_message_exit_container(m);
            // The first exit left the variant and this one leaves the dictionary entry, ready for
            // the next pair.
            sd_bus_message_exit_container(m);
            entry.properties[key ? key : ""] = value;
        }
        sd_bus_message_exit_container(m);
        sd_bus_message_enter_container(m, 'a', "v");
        while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
            // The child is added first and filled in place. The reference stays valid during the
            // recursion, which adds to the child's own list and not to this one.
            entry.children.emplace_back();
            readEntry(m, entry.children.back());
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
        sd_bus_message_exit_container(m);
    }

    static int registerItem(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeStatusNotifierHost*>(userdata);
        const char* service = nullptr;
        if (sd_bus_message_read(m, "s", &service) < 0) return -EINVAL;
        // A service that registers twice is listed twice, and stopWatcher() does not clear the
        // list, so an item that registers again after a restart of the watcher shows up as a new
        // entry.
        self->items_.emplace_back(service ? service : "");
        sd_bus_emit_signal(self->bus_, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                           "s", service);
        return sd_bus_reply_method_return(m, "");
    }
    // Accepts any host without noting it: whether one counts as registered is decided by
    // setHostRegistered() alone.
    static int registerHost(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }
    static int hostRegistered(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
        return sd_bus_message_append(reply, "b", int(static_cast<FakeStatusNotifierHost*>(userdata)->hostRegistered_));
    }
    static int protocolVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
        return sd_bus_message_append(reply, "i", 0);
    }
    // Serves both matches, as the userdata is the counter to raise. Returning 0 lets sd-bus go on
    // to other handlers of the same signal.
    static int countSignal(sd_bus_message*, void* userdata, sd_bus_error*) {
        ++*static_cast<int*>(userdata);
        return 0;
    }

    sd_bus* bus_ = nullptr;
    std::function<void()> idle_;
    std::vector<std::string> items_;
    int layoutUpdates_ = 0;
    int iconUpdates_ = 0;
    bool hostRegistered_ = true;
};

} // namespace muvelo::testsupport

/*
 * Plays the desktop side of a D-Bus bus so that a test can read and change a colour scheme or find
 * a notification server. The constructor starts one thread that connects to the given address,
 * exports the objects asked for and runs a GLib main loop, on which method calls and name
 * callbacks arrive. The test's thread waits until the set-up is over; afterwards the two share the
 * scheme under a mutex and the count of acquired names through an atomic. The destructor makes the
 * loop quit, and the thread takes its exports down before it is joined.
 */
#pragma once

// Header-only; include as "tests/support/FakeDesktopServices.h". The desktop's services on a test's
// own bus, served by a thread of their own: the portal's settings with a colour scheme (answering
// ReadOne, or only the older Read), and a notification server, each only when asked for.

// Qt's "signals" keyword would rename a member of GDBus's structures in a unit that also has Qt.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace muvelo::testsupport {

// GDBus callbacks hold a raw pointer to this object, so it must stay where it is until the thread
// is joined.
class FakeDesktopServices {
public:
    struct Options {
        bool portal = true;
        bool readOne = true; // false: a portal that knows only the older Read
        bool notifications = false;
        std::uint32_t colorScheme = 0;
    };

    FakeDesktopServices(const std::string& address, Options options) : options_(options) {
        std::promise<void> setUp;
        std::future<void> done = setUp.get_future();
        // The promise is captured by reference, which works because the constructor waits on its
        // future. It is fulfilled even when connecting fails; otherwise the constructor would
        // hang.
        serving_ = std::thread([this, address, &setUp] {
            // GDBus delivers calls and name callbacks to the context that is the thread's default
            // at registration, so this has to come before serve(). It also acquires the context,
            // so a quit asked for early is queued until the loop runs.
            g_main_context_push_thread_default(context_);
            serve(address);
            setUp.set_value();
            if (connection_) g_main_loop_run(loop_);
            if (connection_) {
                // Undone in the reverse order of exportObject: the names go first, then the
                // objects behind them.
                for (guint id : owned_) g_bus_unown_name(id);
                for (guint id : registered_) g_dbus_connection_unregister_object(connection_, id);
                g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
                g_object_unref(connection_);
            }
            // Runs what the teardown left queued on the context, without blocking, while this
            // thread still owns it.
            while (g_main_context_iteration(context_, FALSE)) {
            }
            g_main_context_pop_thread_default(context_);
        });
        done.wait();
    }

    ~FakeDesktopServices() {
        // Queued on the context rather than called directly, so that the loop is already running
        // when the quit arrives. Without a connection no loop runs, and the quit has no effect.
        g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, loop_);
        serving_.join();
        // Freed after the join, when the serving thread can no longer reach them.
        for (GDBusNodeInfo* info : infos_) g_dbus_node_info_unref(info);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    // False when the bus could not be reached. Names are acquired later, on the loop, so a test
    // polls ready() before it calls the services.
    bool connected() const { return connection_ != nullptr; }
    // Every name asked for is owned, so calls reach the objects.
    bool ready() const { return connection_ && named_.load() == static_cast<int>(owned_.size()); }

    // Changes the scheme and signals it as the portal does.
    void setColorScheme(std::uint32_t scheme) {
        {
            // Stored before the signal goes out, so a client that reads again on the signal gets
            // the new scheme.
            std::lock_guard lock(mutex_);
            options_.colorScheme = scheme;
        }
        g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                      "SettingChanged",
                                      g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(scheme)),
                                      nullptr);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

private:
    void serve(const std::string& address) {
        GError* error = nullptr;
        // A connection of its own rather than GLib's shared one, so several fakes can each have a
        // bus. A failure leaves it null, and nothing is exported.
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (error) g_error_free(error);
        if (!connection_) return;
        if (options_.portal) {
            const char* xml = "<node><interface name='org.freedesktop.portal.Settings'>"
                              "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
                              "<arg type='v' direction='out'/></method>"
                              "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
                              "<arg type='v' direction='out'/></method>"
                              "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
                              "</interface></node>";
            exportObject(xml, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Desktop");
        }
        if (options_.notifications) {
            const char* xml = "<node><interface name='org.freedesktop.Notifications'>"
                              "<method name='GetServerInformation'><arg type='s' direction='out'/>"
                              "<arg type='s' direction='out'/><arg type='s' direction='out'/><arg type='s' direction='out'/>"
                              "</method></interface></node>";
            exportObject(xml, "/org/freedesktop/Notifications", "org.freedesktop.Notifications");
        }
    }

    void exportObject(const char* xml, const char* path, const char* name) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        infos_.push_back(info);
        static const GDBusInterfaceVTable vtable = {&FakeDesktopServices::call, nullptr, nullptr, {}};
        // The object is registered before its name is requested, so whoever sees the name finds
        // the object there.
        registered_.push_back(g_dbus_connection_register_object(connection_, path, info->interfaces[0], &vtable, this, nullptr, nullptr));
        owned_.push_back(g_bus_own_name_on_connection(connection_, name, G_BUS_NAME_OWNER_FLAGS_NONE,
                                                      [](GDBusConnection*, const gchar*, gpointer self) {
                                                          ++static_cast<FakeDesktopServices*>(self)->named_;
                                                      },
                                                      nullptr, this, nullptr));
    }

    static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
                     GDBusMethodInvocation* invocation, gpointer held) {
        auto* self = static_cast<FakeDesktopServices*>(held);
        const std::string name = method;
        // Answered first because it takes no arguments; the unpacking below expects two strings.
        if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "muvelo-tests", "1", "1.2"));
            return;
        }
        const gchar* space = nullptr;
        const gchar* key = nullptr;
        g_variant_get(parameters, "(&s&s)", &space, &key);
        // The interface description lists ReadOne either way, so the refusal of an older portal is
        // produced here.
        if (name == "ReadOne" && !self->options_.readOne) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no ReadOne");
            return;
        }
        if (g_strcmp0(space, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound", "unknown");
            return;
        }
        std::uint32_t scheme = 0;
        {
            std::lock_guard lock(self->mutex_);
            scheme = self->options_.colorScheme;
        }
        // With scheme 1, ReadOne replies with a variant holding 1, and Read with a variant holding
        // a variant holding 1.
        GVariant* value = g_variant_new_uint32(scheme);
        // The older Read wraps the value in one more variant.
        if (name == "Read") value = g_variant_new_variant(value);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    }

    Options options_;
    // Declared before loop_, whose initialiser uses it.
    GMainContext* context_ = g_main_context_new();
    GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
    std::thread serving_;
    std::mutex mutex_;
    // Written by the serving thread before the promise is fulfilled; waiting on the future is what
    // lets the test's thread read it without a lock.
    GDBusConnection* connection_ = nullptr;
    std::vector<GDBusNodeInfo*> infos_;
    std::vector<guint> registered_;
    std::vector<guint> owned_;
    std::atomic<int> named_{0};
};

} // namespace muvelo::testsupport

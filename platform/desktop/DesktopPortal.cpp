/*
 * Asks the desktop over D-Bus for its colour scheme and for the presence of a notification server.
 * A ColorSchemeWatch owns a Loop, whose thread connects, subscribes to the portal's signal, makes
 * a first reading and then runs a GLib main loop on a private context. Readings and signals both
 * reach the callback through Loop::tell, which holds the mutex that the destructor uses to set
 * stopped. The destructor then cancels blocking calls, asks the loop to quit and joins the thread,
 * in that order.
 */
#include "platform/desktop/DesktopPortal.h"

#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace muvelo::platform::desktop {

namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* portalSettings = "org.freedesktop.portal.Settings";
constexpr const char* appearanceNamespace = "org.freedesktop.appearance";
constexpr const char* colorSchemeKey = "color-scheme";
constexpr int portalCallLimitMs = 2000;

// Gives a reference the caller must release, or null on failure. The session bus connection is
// shared within the process, so releasing it drops one reference and does not close it for others.
// A connection made from an address needs both flags: one to authenticate as a client, the other
// to register with the message bus.
GDBusConnection* connectPortalBus(const std::string& address, GCancellable* cancellable) {
    GError* error = nullptr;
    GDBusConnection* connection =
        address.empty() ? g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error)
                        : g_dbus_connection_new_for_address_sync(
                              address.c_str(),
                              static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                              nullptr, cancellable, &error);
    if (error) g_error_free(error);
    return connection;
}

// A value as the portal sends it: a u, or (from the older Read) a u inside one more variant.
std::optional<ColorScheme> colorSchemeOf(GVariant* value) {
    // Takes a reference of its own so that each step of the loop can release what it holds, while
    // the caller keeps its value.
    GVariant* held = g_variant_ref(value);
    // Two steps cover both replies: ReadOne's variant holding a u needs one, and Read's variant in
    // a variant needs two. Anything nested deeper fails the type test below and gives none.
    for (int depth = 0; depth < 2 && g_variant_is_of_type(held, G_VARIANT_TYPE_VARIANT); ++depth) {
        GVariant* inner = g_variant_get_variant(held);
        g_variant_unref(held);
        held = inner;
    }
    std::optional<ColorScheme> scheme;
    if (g_variant_is_of_type(held, G_VARIANT_TYPE_UINT32)) {
        const guint32 raw = g_variant_get_uint32(held);
        // Values other than 1 and 2 count as no preference, so a 3 gives noPreference rather than
        // none.
        scheme = raw == 1 ? ColorScheme::dark : raw == 2 ? ColorScheme::light : ColorScheme::noPreference;
    }
    g_variant_unref(held);
    return scheme;
}

std::optional<ColorScheme> readPortalColorScheme(GDBusConnection* connection, GCancellable* cancellable) {
    for (const char* method : {"ReadOne", "Read"}) {
        GError* error = nullptr;
        // The parameters are built anew for each method because the call consumes the floating
        // variant. A reply that is not a "(v)" comes back as an error, so the child read below
        // exists.
        GVariant* reply = g_dbus_connection_call_sync(connection, portalName, portalPath, portalSettings, method,
                                                      g_variant_new("(ss)", appearanceNamespace, colorSchemeKey),
                                                      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, portalCallLimitMs,
                                                      cancellable, &error);
        if (error) {
            // A portal older than ReadOne answers the older Read; anything else has no answer to give.
            const bool unknownMethod = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
            g_error_free(error);
            if (unknownMethod) continue;
            return std::nullopt;
        }
        GVariant* value = g_variant_get_child_value(reply, 0);
        std::optional<ColorScheme> scheme = colorSchemeOf(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        return scheme;
    }
    return std::nullopt;
}

} // namespace

struct ColorSchemeWatch::Loop {
    std::string address;
    std::function<void(std::optional<ColorScheme>)> changed;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GCancellable* cancellable = g_cancellable_new();
    std::mutex mutex;
    bool stopped = false; // under mutex
    std::thread thread;

    // Runs only after the watch's destructor has joined the thread, which uses all three objects
    // until it ends.
    ~Loop() {
        g_object_unref(cancellable);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    void tell(std::optional<ColorScheme> scheme) {
        // The callback runs with the mutex held, so the destructor waits for a call in progress,
        // and none starts once stopped is set. The callback must therefore not destroy the watch:
        // that would lock the same mutex again on this thread.
        std::lock_guard lock(mutex);
        if (!stopped) changed(scheme);
    }

    static void settingChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer self) {
        // g_variant_get needs a matching type, so a signal of another shape is dropped before it
        // is unpacked.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
        const gchar* space = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // The & forms borrow the two strings from parameters, so they need no freeing; value is a
        // new reference and is released below.
        g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
        if (g_strcmp0(space, appearanceNamespace) == 0 && g_strcmp0(key, colorSchemeKey) == 0) {
            static_cast<Loop*>(self)->tell(colorSchemeOf(value));
        }
        g_variant_unref(value);
    }

    void run() {
        // GDBus delivers signals on the context that is the thread's default at the time of
        // subscribing, so this must come before the subscription.
        g_main_context_push_thread_default(context);
        GDBusConnection* connection = connectPortalBus(address, cancellable);
        guint subscription = 0;
        if (connection) {
            // Subscribed before the first reading: a change made in between waits on this context
            // and is told after the reading, so it is not missed.
            subscription = g_dbus_connection_signal_subscribe(connection, nullptr, portalSettings, "SettingChanged",
                                                              portalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                              &Loop::settingChanged, this, nullptr);
            tell(readPortalColorScheme(connection, cancellable));
        } else {
            tell(std::nullopt);
        }
        // If cancellation comes just after this test, the quit request is already on its way to
        // the context and ends the loop once it runs. Without a connection the loop still runs,
        // simply waiting for that request.
        if (!g_cancellable_is_cancelled(cancellable)) g_main_loop_run(loop);
        if (connection) {
            g_dbus_connection_signal_unsubscribe(connection, subscription);
            g_object_unref(connection);
        }
        // Lets the unsubscription's clean-up run on this context before it goes.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
    }
};

ColorSchemeWatch::ColorSchemeWatch(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

std::unique_ptr<ColorSchemeWatch> ColorSchemeWatch::start(std::string busAddress,
                                                          std::function<void(std::optional<ColorScheme>)> changed) {
    auto loop = std::make_unique<Loop>();
    loop->address = std::move(busAddress);
    loop->changed = std::move(changed);
    // The Loop stays at its address when the unique_ptr moves, so the thread can keep this plain
    // pointer until the destructor joins it. Address and callback are set before the thread starts
    // and are not changed by it.
    Loop* running = loop.get();
    loop->thread = std::thread([running] { running->run(); });
    return std::unique_ptr<ColorSchemeWatch>(new ColorSchemeWatch(std::move(loop)));
}

ColorSchemeWatch::~ColorSchemeWatch() {
    {
        std::lock_guard lock(loop_->mutex);
        // Set before the cancellation, so that a first reading cut short by it is not reported as
        // a portal without an answer.
        loop_->stopped = true;
    }
    g_cancellable_cancel(loop_->cancellable);
    GMainLoop* loop = loop_->loop;
    // Quitting is queued on the loop's own context. A direct g_main_loop_quit before the thread
    // had entered g_main_loop_run would be lost, because run marks the loop as running again.
    g_main_context_invoke(loop_->context, [](gpointer held) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(held));
        return G_SOURCE_REMOVE;
    }, loop);
    loop_->thread.join();
}

bool notificationServerAnswers(const std::string& busAddress, std::chrono::milliseconds limit) {
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* connection = connectPortalBus(busAddress, cancellable);
    bool answers = false;
    if (connection) {
        GError* error = nullptr;
        // Any server that replies with four strings counts; their content is not read. An error, a
        // timeout or a reply of another type gives a null reply and so false.
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
            "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE,
            static_cast<int>(limit.count()), nullptr, &error);
        answers = reply != nullptr;
        if (reply) g_variant_unref(reply);
        if (error) g_error_free(error);
        g_object_unref(connection);
    }
    g_object_unref(cancellable);
    return answers;
}

} // namespace muvelo::platform::desktop

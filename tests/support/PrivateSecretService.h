/*
 * Starts a keyring daemon through a shell, waits until its service name is owned on the given bus,
 * and ends it with the object. The storing and locking calls go through libsecret, which is given
 * no address and so uses the session bus this process is set to: that has to be the same private
 * bus. Check running() before either call. The folder and the bus must outlive the object, as the
 * daemon works on both.
 */
#pragma once

// Header-only; include as "tests/support/PrivateSecretService.h". gnome-keyring's Secret Service on a
// test's private session bus (tests/support/PrivateSessionBus.h), its keyrings in the test's folder,
// unlocked with a password given on its standard input, and a writer of items as another program
// would store them. Programs that include it link libsecret and sd-bus.

#include "platform/foundation/Bytes.h"
#include "platform/keychain/Keychain.h"
#include "tests/support/Commands.h"
#include "tests/support/Eventually.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/TempDir.h"

#include <libsecret/secret.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace muvelo::testsupport {

class PrivateSecretService {
public:
    PrivateSecretService(const TempDir& dir, const PrivateSessionBus& bus) {
        const auto home = dir.file("keyring-home");
        // The runtime folder is made for its owner alone, as XDG_RUNTIME_DIR is required to be.
        std::filesystem::create_directories(home + "/run");
        ::chmod((home + "/run").c_str(), 0700);
        // In a background pipeline $! is the process of the last command. That is env, which turns
        // into the daemon by exec, so the number printed is the daemon's own. The daemon's output
        // is discarded, leaving just that number to read.
        auto started = runCommand(
            {"/bin/sh", "-c",
             "printf test | env HOME=" + home + " XDG_DATA_HOME=" + home + "/data XDG_RUNTIME_DIR=" + home +
                 "/run DBUS_SESSION_BUS_ADDRESS='" + bus.address() +
                 "' gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 & echo $!"});
        // Output with no number gives 0, which counts as not started. The same test guards the
        // destructor, where kill with 0 would signal the test's own process group.
        pid_ = std::atoi(started.output.c_str());
        sd_bus* client = nullptr;
        sd_bus_new(&client);
        sd_bus_set_address(client, bus.address().c_str());
        // Makes sd-bus say Hello when it starts, which a message bus expects before any other
        // call.
        sd_bus_set_bus_client(client, 1);
        sd_bus_start(client);
        // The daemon takes its name some time after the shell returns, so the bus is asked
        // repeatedly. A failed call leaves owned at 0 and counts as not yet.
        running_ = pid_ > 0 && eventually([&] {
            sd_bus_message* reply = nullptr;
            // sd-bus writes a D-Bus boolean as an int, so a bool would be too small here.
            int owned = 0;
            if (sd_bus_call_method(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", nullptr, &reply, "s", "org.freedesktop.secrets") >= 0) {
                sd_bus_message_read(reply, "b", &owned);
                sd_bus_message_unref(reply);
            }
            return owned != 0;
        });
        sd_bus_flush_close_unref(client);
    }
    ~PrivateSecretService() {
        // Drops libsecret's shared service proxy while the daemon still runs, so later code does
        // not get one tied to this service.
        secret_service_disconnect();
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    bool running() const { return running_; }

    // Stores an item as another program would, in the default collection.
    bool store(const std::string& service, const std::string& account, const Bytes& data,
               const std::string& group = platform::keychain::defaultAccessGroup) {
        // The null name ends the attribute list. With these flags the schema's name is stored with
        // the item too and takes part in matching, so a lookup under another schema name misses
        // it.
        static const SecretSchema schema = {"com.ravik.Muvelo.GenericPassword",
                                            SECRET_SCHEMA_NONE,
                                            {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                            0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
        // Declared before any libsecret call, so that the proxies take this context, and destroyed
        // after they are released.
        const Exchange exchange;
        GError* error = nullptr;
        SecretService* secrets = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        gboolean stored = FALSE;
        if (secrets) {
            // The length is passed along, so zero bytes inside the data are kept.
            SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                                                  "application/octet-stream");
            GHashTable* attributes = secret_attributes_build(&schema, "service", service.c_str(), "account", account.c_str(),
                                                             "accessGroup", group.c_str(), nullptr);
            // An item with the same attributes in that collection is updated, not stored twice.
            stored = secret_service_store_sync(secrets, &schema, attributes, SECRET_COLLECTION_DEFAULT, "test item", value,
                                               nullptr, &error);
            g_hash_table_unref(attributes);
            secret_value_unref(value);
            g_object_unref(secrets);
        }
        // Reached by a failed open as well as a failed store; stored is then FALSE.
        if (error) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        return stored;
    }

    // Locks every collection, as a session does when it locks the screen.
    bool lockAll() {
        const Exchange exchange;
        GError* error = nullptr;
        // Without the collections loaded here, the list below would come back empty and nothing
        // would be locked.
        SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
        if (!service) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return false;
        }
        GList* collections = secret_service_get_collections(service);
        const gint locked = secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
        // The list comes with a reference to each collection, so both are released.
        g_list_free_full(collections, g_object_unref);
        g_object_unref(service);
        if (error) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        // The call returns how many it locked: one is enough for true, none gives false.
        return locked > 0;
    }

private:
    // A main context of the call's own, run empty at its end: the signals libsecret's proxies queue
    // would otherwise keep GLib's shared bus connection after this bus is gone.
    struct Exchange {
        GMainContext* context = g_main_context_new();
        Exchange() { g_main_context_push_thread_default(context); }
        ~Exchange() {
            // Runs what is already queued without waiting for more. The limit keeps a context that
            // is constantly given new work from holding the test up.
            for (int i = 0; i < 10000 && g_main_context_iteration(context, FALSE); ++i) {
            }
            // Popped on the thread that pushed it, so an Exchange has to stay a local variable of
            // one call.
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        }
    };

    pid_t pid_ = -1;
    bool running_ = false;
};

} // namespace muvelo::testsupport

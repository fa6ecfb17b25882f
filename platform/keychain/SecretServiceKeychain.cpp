#include "platform/keychain/SecretServiceKeychain.h"

#include "platform/keychain/FileKeychain.h"
#include "platform/keychain/detail/KeychainLogger.h"

#include <gio/gio.h>
// The search that tells locked items from unlocked ones is in the part of libsecret it calls unstable;
// it has not changed since it came.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

namespace muvelo::platform::keychain {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {"com.ravik.Muvelo.GenericPassword",
                                   SECRET_SCHEMA_NONE,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

enum class Failure { serviceMissing, locked, other };

// No bus, a bus connection that has closed, or a bus on which nobody provides (or can be started to
// provide) the Secret Service.
Failure classify(const GError* error) {
    if (error->domain == G_DBUS_ERROR &&
        (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
         error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || error->code == G_DBUS_ERROR_SPAWN_FAILED ||
         error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || error->code == G_DBUS_ERROR_NO_SERVER ||
         error->code == G_DBUS_ERROR_FILE_NOT_FOUND)) {
        return Failure::serviceMissing;
    }
    if (error->domain == G_IO_ERROR && (error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_FAILED ||
                                        error->code == G_IO_ERROR_CONNECTION_REFUSED || error->code == G_IO_ERROR_NOT_SUPPORTED ||
                                        error->code == G_IO_ERROR_CLOSED)) {
        return Failure::serviceMissing;
    }
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return Failure::locked;
    if (error->domain == G_DBUS_ERROR && error->code == G_DBUS_ERROR_ACCESS_DENIED) return Failure::locked;
    return Failure::other;
}

// Whether items that match are there but locked. libsecret answers a lookup or a clear of locked
// items with nothing at all when the unlock prompt was dismissed or could not be shown; that is not
// "not found": the secret is still there.
template <class... Attributes>
bool lockedMatchExists(Attributes... attributes) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) {
        g_error_free(error);
        return false;
    }
    GHashTable* query = secret_attributes_build(schema(), attributes..., nullptr);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    // The service's own answer: items of an item proxy may report themselves unlocked in a locked collection.
    const gboolean searched = query && secret_service_search_for_dbus_paths_sync(service, schema(), query, nullptr, &unlocked,
                                                                                 &locked, &error);
    const bool found = searched && locked && locked[0] != nullptr;
    g_strfreev(unlocked);
    g_strfreev(locked);
    if (query) g_hash_table_unref(query);
    if (error) g_error_free(error);
    g_object_unref(service);
    return found;
}

} // namespace

SecretServiceKeychain::SecretServiceKeychain(std::shared_ptr<Keychain> fallback) : fallback_(std::move(fallback)) {}

KeychainRead SecretServiceKeychain::copyMatching(const std::string& service, const std::string& account,
                                                 const std::string& accessGroup) {
    if (!serviceMissing_) {
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                                account.c_str(), "accessGroup", accessGroup.c_str(), nullptr);
        if (value) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            Bytes data(reinterpret_cast<const uint8_t*>(bytes), reinterpret_cast<const uint8_t*>(bytes) + length);
            secret_value_unref(value);
            return {errSecSuccess, std::move(data)};
        }
        if (!error) {
            if (lockedMatchExists("service", service.c_str(), "account", account.c_str(), "accessGroup", accessGroup.c_str())) {
                return {errSecInteractionNotAllowed, std::nullopt};
            }
            // An item kept in the file store while no Secret Service ran is still the item: a session that
            // has one now must not take it for missing (and make another in its place).
            if (fallback_) {
                KeychainRead kept = fallback_->copyMatching(service, account, accessGroup);
                if (kept.status == errSecSuccess) return kept;
            }
            return {errSecItemNotFound, std::nullopt};
        }
        const Failure failure = classify(error);
        // The message names the bus or the service, never the secret.
        const std::string message = error->message ? error->message : "";
        g_error_free(error);
        if (failure == Failure::locked) return {errSecInteractionNotAllowed, std::nullopt};
        if (failure == Failure::other) {
            detail::keychainLogger().log(log::Level::error, "The Secret Service failed: " + message);
            return {errSecInternalComponent, std::nullopt};
        }
        detail::keychainLogger().log(log::Level::info, "No Secret Service on the session bus (" + message + ")");
        serviceMissing_ = true;
    }
    if (!fallback_) return {errSecNotAvailable, std::nullopt};
    return fallback_->copyMatching(service, account, accessGroup);
}

namespace {

template <class... Attributes>
std::optional<OSStatus> clear(std::atomic<bool>& serviceMissing, Attributes... attributes) {
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, attributes..., nullptr);
    if (!error) {
        if (removed) return errSecSuccess;
        return lockedMatchExists(attributes...) ? errSecInteractionNotAllowed : errSecItemNotFound;
    }
    const Failure failure = classify(error);
    const std::string message = error->message ? error->message : "";
    g_error_free(error);
    if (failure == Failure::locked) return errSecInteractionNotAllowed;
    if (failure == Failure::other) {
        detail::keychainLogger().log(log::Level::error, "The Secret Service failed: " + message);
        return errSecInternalComponent;
    }
    serviceMissing = true;
    return std::nullopt;
}

} // namespace

OSStatus SecretServiceKeychain::addItem(const std::string& service, const std::string& account, const Bytes& data,
                                        const std::string& accessGroup) {
    if (!serviceMissing_) {
        // The service replaces an item with the same attributes; an add never does.
        const KeychainRead existing = copyMatching(service, account, accessGroup);
        if (existing.status == errSecSuccess) return errSecDuplicateItem;
        if (existing.status != errSecItemNotFound) return existing.status;
    }
    if (!serviceMissing_) {
        GError* error = nullptr;
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                                              "application/octet-stream");
        const std::string label = "Muvelo " + service;
        const gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                                                  &error, "service", service.c_str(), "account", account.c_str(),
                                                                  "accessGroup", accessGroup.c_str(), nullptr);
        secret_value_unref(value);
        if (stored && !error) return errSecSuccess;
        const Failure failure = error ? classify(error) : Failure::other;
        const std::string message = error && error->message ? error->message : "";
        if (error) g_error_free(error);
        if (failure == Failure::locked) return errSecInteractionNotAllowed;
        if (failure == Failure::other) {
            detail::keychainLogger().log(log::Level::error, "The Secret Service failed: " + message);
            return errSecInternalComponent;
        }
        serviceMissing_ = true;
    }
    return fallback_ ? fallback_->addItem(service, account, data, accessGroup) : errSecNotAvailable;
}

OSStatus SecretServiceKeychain::deleteItem(const std::string& service, const std::string& account, const std::string& accessGroup) {
    if (!serviceMissing_) {
        if (auto status = clear(serviceMissing_, "service", service.c_str(), "account", account.c_str(), "accessGroup",
                                accessGroup.c_str())) {
            // Items the file store kept before the Secret Service ran go with them.
            const OSStatus kept = fallback_ ? fallback_->deleteItem(service, account, accessGroup) : errSecItemNotFound;
            return *status == errSecItemNotFound && kept == errSecSuccess ? errSecSuccess : *status;
        }
    }
    return fallback_ ? fallback_->deleteItem(service, account, accessGroup) : errSecNotAvailable;
}

OSStatus SecretServiceKeychain::deleteAll(const std::string& service, const std::string& accessGroup) {
    if (!serviceMissing_) {
        if (auto status = clear(serviceMissing_, "service", service.c_str(), "accessGroup", accessGroup.c_str())) {
            const OSStatus kept = fallback_ ? fallback_->deleteAll(service, accessGroup) : errSecItemNotFound;
            return *status == errSecItemNotFound && kept == errSecSuccess ? errSecSuccess : *status;
        }
    }
    return fallback_ ? fallback_->deleteAll(service, accessGroup) : errSecNotAvailable;
}

std::shared_ptr<Keychain> Keychain::makeSystem(bool fileStoreAllowed) {
    std::shared_ptr<Keychain> fallback;
    if (fileStoreAllowed) fallback = std::make_shared<FileKeychain>(FileKeychain::defaultPath());
    return std::make_shared<SecretServiceKeychain>(std::move(fallback));
}

} // namespace muvelo::platform::keychain

#include "platform/keychain/SecretServiceKeychain.h"

#include "platform/keychain/FileKeychain.h"
#include "platform/keychain/detail/KeychainLogger.h"

#include <gio/gio.h>
// Creating a collection by path is in the part of libsecret it calls unstable; it has not changed
// since it came, and its stable wrapper takes a dismissed prompt's "/" for a collection.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

constexpr const char* loginCollectionPath = "/org/freedesktop/secrets/collection/login";

// How long one keychain call may wait for the Secret Service, a prompt's time apart. D-Bus's own bound
// is 25 s for each message: a service that owns its name and never answers, or whose activation hangs,
// would hold the caller that long at every exchange, while a daemon that answers at all does so in well
// under a second.
constexpr std::chrono::seconds serviceDeadline{5};
// How long a prompt may wait for the person in front of it; it is dismissed then.
constexpr std::chrono::minutes promptDeadline{5};

// Cancels everything one keychain call asks of the Secret Service once its time is up. libsecret's calls
// run main loops of their own, so the bound is kept by a thread of its own rather than a source.
class CallDeadline {
public:
    CallDeadline() : end_(std::chrono::steady_clock::now() + serviceDeadline), thread_([this] { keep(); }) {}
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;
    ~CallDeadline() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
        thread_.join();
        g_object_unref(cancellable_);
    }

    GCancellable* cancellable() const { return cancellable_; }
    bool expired() const {
        std::lock_guard lock(mutex_);
        return expired_;
    }

    // Runs `wait`, which waits for a person, under the prompt's bound; the call's remaining time is kept
    // for after it. Whether the prompt's bound ran out is `promptExpired`.
    template <class Wait>
    void prompting(Wait&& wait, bool& promptExpired) {
        std::chrono::steady_clock::duration left{};
        {
            std::lock_guard lock(mutex_);
            left = end_ - std::chrono::steady_clock::now();
            end_ = std::chrono::steady_clock::now() + promptDeadline;
        }
        changed_.notify_all();
        wait();
        std::lock_guard lock(mutex_);
        promptExpired = expired_;
        end_ = std::chrono::steady_clock::now() + left;
        changed_.notify_all();
    }

private:
    void keep() {
        std::unique_lock lock(mutex_);
        while (!finished_) {
            const auto end = end_;
            if (changed_.wait_until(lock, end) != std::cv_status::timeout || finished_ || end_ != end) continue;
            expired_ = true;
            lock.unlock();
            g_cancellable_cancel(cancellable_);
            return;
        }
    }

    GCancellable* cancellable_ = g_cancellable_new();
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::steady_clock::time_point end_;
    bool finished_ = false;
    bool expired_ = false;
    std::thread thread_;
};

struct ErrorSlot {
    GError* error = nullptr;
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    ~ErrorSlot() {
        if (error) g_error_free(error);
    }
    GError** out() { return &error; }
};

template <class T>
struct ObjectRef {
    T* object = nullptr;
    explicit ObjectRef(T* o = nullptr) : object(o) {}
    ObjectRef(const ObjectRef&) = delete;
    ObjectRef& operator=(const ObjectRef&) = delete;
    ~ObjectRef() {
        if (object) g_object_unref(object);
    }
    explicit operator bool() const { return object != nullptr; }
};

struct ObjectList {
    GList* list = nullptr;
    explicit ObjectList(GList* l) : list(l) {}
    ObjectList(const ObjectList&) = delete;
    ObjectList& operator=(const ObjectList&) = delete;
    ~ObjectList() { g_list_free_full(list, g_object_unref); }
};

struct Query {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    Query(std::initializer_list<std::pair<const char*, const std::string*>> attributes) {
        for (const auto& [name, value] : attributes) g_hash_table_insert(table, g_strdup(name), g_strdup(value->c_str()));
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    ~Query() { g_hash_table_unref(table); }
};

enum class Failure { serviceMissing, later, unanswered, other };

// Found by trying: with no DBUS_SESSION_BUS_ADDRESS GLib autolaunches a bus with dbus-launch, which
// fails as G_SPAWN_ERROR (not installed) or G_SPAWN_EXIT_ERROR (it ran and failed), or as G_IO_ERROR_FAILED
// without $DISPLAY; a bus address that names no socket is G_IO_ERROR_NOT_FOUND, a malformed one
// G_IO_ERROR_INVALID_ARGUMENT; a bus on which nobody provides the Secret Service answers
// G_DBUS_ERROR_SERVICE_UNKNOWN, or one of the G_DBUS_ERROR_SPAWN_* when its activation fails.
Failure classify(const GError* error) {
    if (error->domain == G_SPAWN_ERROR || error->domain == G_SPAWN_EXIT_ERROR) return Failure::serviceMissing;
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_FILE_NOT_FOUND:
        case G_DBUS_ERROR_BAD_ADDRESS:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
        case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            return Failure::serviceMissing;
        // A daemon, or its activation, that does not answer in time.
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
            return Failure::unanswered;
        // A daemon that does not let us in now.
        case G_DBUS_ERROR_ACCESS_DENIED:
        case G_DBUS_ERROR_UNKNOWN_OBJECT:
            return Failure::later;
        default:
            break;
        }
    }
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        case G_IO_ERROR_NOT_FOUND:
        case G_IO_ERROR_FAILED:
        case G_IO_ERROR_CONNECTION_REFUSED:
        case G_IO_ERROR_NOT_SUPPORTED:
        case G_IO_ERROR_CLOSED:
        case G_IO_ERROR_INVALID_ARGUMENT:
        case G_IO_ERROR_BROKEN_PIPE:
            return Failure::serviceMissing;
        case G_IO_ERROR_TIMED_OUT:
            return Failure::unanswered;
        default:
            break;
        }
    }
    // A collection the service names (an alias) but does not show yet is "not yet", not "absent".
    if (error->domain == SECRET_ERROR && (error->code == SECRET_ERROR_IS_LOCKED || error->code == SECRET_ERROR_NO_SUCH_OBJECT)) {
        return Failure::later;
    }
    return Failure::other;
}

// What one exchange with the service came to: a status, or nullopt when there is no service.
using Answer = std::optional<OSStatus>;

Answer failed(const GError* error, const CallDeadline& deadline) {
    if (deadline.expired()) {
        detail::keychainLogger().log(log::Level::info, "The Secret Service did not answer within " +
                                                           std::to_string(serviceDeadline.count()) + " s");
        return errSecNotAvailable;
    }
    if (!error) {
        detail::keychainLogger().log(log::Level::error, "The Secret Service failed without saying why");
        return errSecInternalComponent;
    }
    // The message names the bus, the service or an object, never the secret.
    const std::string message = error->message ? error->message : "";
    switch (classify(error)) {
    case Failure::serviceMissing:
        detail::keychainLogger().log(log::Level::info, "No Secret Service on the session bus (" + message + ")");
        return std::nullopt;
    case Failure::later:
        detail::keychainLogger().log(log::Level::info, "The Secret Service cannot answer now: " + message);
        return errSecInteractionNotAllowed;
    case Failure::unanswered:
        detail::keychainLogger().log(log::Level::info, "The Secret Service did not answer: " + message);
        return errSecNotAvailable;
    case Failure::other:
        break;
    }
    detail::keychainLogger().log(log::Level::error, "The Secret Service failed: " + message);
    return errSecInternalComponent;
}

// libsecret's proxies hand their signals to the thread's default main context, which keeps them (and
// with them the session bus connection, closed or not) until someone runs it. Each exchange has a
// context of its own, emptied and dropped at its end, so the connection goes with the exchange.
class ExchangeContext {
public:
    ExchangeContext() { g_main_context_push_thread_default(context_); }
    ExchangeContext(const ExchangeContext&) = delete;
    ExchangeContext& operator=(const ExchangeContext&) = delete;
    ~ExchangeContext() {
        // What is pending was queued before the proxies went; a bound all the same.
        for (int i = 0; i < 10000 && g_main_context_iteration(context_, FALSE); ++i) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

private:
    GMainContext* context_ = g_main_context_new();
};

// A proxy of our own for each exchange: the shared one libsecret keeps would outlive a daemon restart
// with its session, and its collection list only follows the service while someone runs its main context.
SecretService* openService(const CallDeadline& deadline, GError** error) {
    return secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                    static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS),
                                    deadline.cancellable(), error);
}

// A service that shows no collection has not loaded its keyrings yet (or has none to show until
// someone opens one): nothing it says is "absent".
bool showsCollections(SecretService* service) {
    ObjectList collections(secret_service_get_collections(service));
    return collections.list != nullptr;
}

// Where an operation that waits for a person leaves its result; shared with its callback, which may
// come after the wait gave up on it.
struct PendingResult {
    GAsyncResult* result = nullptr;
    PendingResult() = default;
    PendingResult(const PendingResult&) = delete;
    PendingResult& operator=(const PendingResult&) = delete;
    ~PendingResult() {
        if (result) g_object_unref(result);
    }
};

void keepResult(GObject*, GAsyncResult* done, gpointer slot) {
    auto* pending = static_cast<std::shared_ptr<PendingResult>*>(slot);
    (*pending)->result = G_ASYNC_RESULT(g_object_ref(done));
    delete pending;
}

gboolean giveUp(gpointer flag) {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
}

// Waits on the exchange's context, as long as the person in front of a prompt takes (within the
// prompt's bound), for what `start` began with keepResult; the context rather than libsecret's own
// sync one, which it drops with the prompt's signal subscriptions still to be freed there. A prompt
// past its bound is dismissed; a service that does not end it then is left after the call's deadline
// more. The result, or nullptr then.
template <class Start>
std::shared_ptr<PendingResult> awaitPerson(CallDeadline& deadline, bool& expired, Start&& start) {
    auto pending = std::make_shared<PendingResult>();
    bool gaveUp = false;
    GMainContext* context = g_main_context_get_thread_default();
    GSource* bound = g_timeout_source_new_seconds(
        static_cast<guint>(std::chrono::duration_cast<std::chrono::seconds>(promptDeadline + serviceDeadline).count()));
    g_source_set_callback(bound, giveUp, &gaveUp, nullptr);
    g_source_attach(bound, context);
    deadline.prompting(
        [&] {
            start(static_cast<gpointer>(new std::shared_ptr<PendingResult>(pending)));
            while (!pending->result && !gaveUp) g_main_context_iteration(context, TRUE);
        },
        expired);
    g_source_destroy(bound);
    g_source_unref(bound);
    if (!pending->result) return nullptr;
    return pending;
}

Answer refusedUnlock(const GError* error, const CallDeadline& deadline) {
    if (deadline.expired()) return failed(error, deadline);
    // The service answered before this: an unlock it fails is one it cannot prompt for, not a missing service.
    detail::keychainLogger().log(log::Level::info, std::string("The Secret Service did not unlock: ") +
                                                       (error && error->message ? error->message : ""));
    return errSecInteractionNotAllowed;
}

// Unlocks the objects at `paths`, with one prompt at most; refused, dismissed or impossible to prompt for
// → errSecInteractionNotAllowed.
Answer unlockAll(SecretService* service, const std::vector<std::string>& paths, CallDeadline& deadline) {
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    for (const auto& path : paths) g_variant_builder_add(&objects, "o", path.c_str());
    ErrorSlot error;
    GVariant* reply = g_dbus_proxy_call_sync(G_DBUS_PROXY(service), "Unlock", g_variant_new("(ao)", &objects), G_DBUS_CALL_FLAGS_NONE,
                                             -1, deadline.cancellable(), error.out());
    if (!reply) return refusedUnlock(error.error, deadline);
    GVariant* done = nullptr;
    const gchar* prompt = nullptr;
    g_variant_get(reply, "(@ao&o)", &done, &prompt);
    gsize unlocked = g_variant_n_children(done);
    g_variant_unref(done);
    const std::string promptPath = prompt ? prompt : "/";
    g_variant_unref(reply);
    if (unlocked < paths.size() && promptPath != "/") {
        if (deadline.expired()) return failed(nullptr, deadline);
        bool expired = false;
        const auto result = awaitPerson(deadline, expired, [&](gpointer slot) {
            secret_service_prompt_at_dbus_path(service, promptPath.c_str(), G_VARIANT_TYPE("ao"), deadline.cancellable(), keepResult, slot);
        });
        GVariant* more = result ? secret_service_prompt_at_dbus_path_finish(service, result->result, error.out()) : nullptr;
        if (expired || !result) {
            detail::keychainLogger().log(log::Level::info, "The Secret Service's unlock prompt went unanswered; it was dismissed");
            if (more) g_variant_unref(more);
            return errSecInteractionNotAllowed;
        }
        if (!more && error.error) return refusedUnlock(error.error, deadline);
        if (more) {
            unlocked += g_variant_n_children(more);
            g_variant_unref(more);
        }
    }
    return unlocked >= paths.size() ? errSecSuccess : errSecInteractionNotAllowed;
}

Answer searchItems(SecretService* service, const Query& query, const CallDeadline& deadline, ObjectList& found) {
    g_list_free_full(found.list, g_object_unref);
    ErrorSlot error;
    found.list = secret_service_search_sync(service, schema(), query.table, SECRET_SEARCH_ALL, deadline.cancellable(), error.out());
    if (error.error) return failed(error.error, deadline);
    return errSecSuccess;
}

// What a search must show: one match that can be read, or every match (to delete it).
enum class Wanted { oneReadable, every };

// The items that match. Some services leave a locked collection's items out of a search, so where it
// shows no match to use while a collection is locked, the locked collections and matches are unlocked
// (one prompt) and searched again: nothing found is an answer only once nothing is locked.
Answer searchUnlocked(SecretService* service, const Query& query, Wanted wanted, CallDeadline& deadline, ObjectList& found) {
    if (!showsCollections(service)) return errSecInteractionNotAllowed;
    if (Answer searched = searchItems(service, query, deadline, found); !searched || *searched != errSecSuccess) return searched;
    std::vector<std::string> locked;
    bool lockedMatch = false;
    bool openMatch = false;
    for (GList* i = found.list; i; i = i->next) {
        if (secret_item_get_locked(SECRET_ITEM(i->data))) {
            lockedMatch = true;
            locked.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(i->data)));
        } else {
            openMatch = true;
        }
    }
    const bool enough = wanted == Wanted::oneReadable ? openMatch : (found.list && !lockedMatch);
    if (enough) return errSecSuccess;
    {
        ObjectList collections(secret_service_get_collections(service));
        for (GList* c = collections.list; c; c = c->next) {
            if (secret_collection_get_locked(SECRET_COLLECTION(c->data))) {
                locked.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(c->data)));
            }
        }
    }
    if (locked.empty()) return errSecSuccess;
    if (Answer opened = unlockAll(service, locked, deadline); !opened || *opened != errSecSuccess) return opened;
    return searchItems(service, query, deadline, found);
}

// The first match's secret; a match that stays locked makes "not found" "ask again later".
Answer readFirst(const ObjectList& found, const CallDeadline& deadline, std::optional<Bytes>& data) {
    bool pending = false;
    for (GList* i = found.list; i; i = i->next) {
        auto* item = SECRET_ITEM(i->data);
        ErrorSlot loading;
        // Loaded whatever the proxy says of Locked: it may not have heard of an unlock yet.
        if (!secret_item_load_secret_sync(item, deadline.cancellable(), loading.out())) {
            const Answer loaded = failed(loading.error, deadline);
            if (!loaded || *loaded != errSecInteractionNotAllowed) return loaded;
            pending = true;
            continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        if (!value) {
            pending = true;
            continue;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        data.emplace(reinterpret_cast<const uint8_t*>(bytes), reinterpret_cast<const uint8_t*>(bytes) + length);
        secret_value_unref(value);
        return errSecSuccess;
    }
    return pending ? errSecInteractionNotAllowed : errSecItemNotFound;
}

Answer lookupIn(SecretService* service, const Query& query, CallDeadline& deadline, std::optional<Bytes>& data) {
    ObjectList found(nullptr);
    if (Answer searched = searchUnlocked(service, query, Wanted::oneReadable, deadline, found); !searched || *searched != errSecSuccess) {
        return searched;
    }
    return readFirst(found, deadline, data);
}

// The collection a new item goes to: the default one, else the login one, else one made as
// libsecret's own store makes it.
Answer targetCollection(SecretService* service, CallDeadline& deadline, ObjectRef<SecretCollection>& target) {
    ErrorSlot error;
    target.object = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.cancellable(),
                                                     error.out());
    if (error.error) return failed(error.error, deadline);
    if (target) return errSecSuccess;
    {
        ObjectList collections(secret_service_get_collections(service));
        // A service that shows none may still be loading the one that holds the user's items.
        if (!collections.list) return errSecInteractionNotAllowed;
        for (GList* c = collections.list; c; c = c->next) {
            if (g_strcmp0(g_dbus_proxy_get_object_path(G_DBUS_PROXY(c->data)), loginCollectionPath) == 0) {
                target.object = SECRET_COLLECTION(g_object_ref(c->data));
                return errSecSuccess;
            }
        }
    }
    target.object = secret_collection_for_alias_sync(service, "login", SECRET_COLLECTION_NONE, deadline.cancellable(), error.out());
    if (error.error) return failed(error.error, deadline);
    if (target) return errSecSuccess;
    GHashTable* properties = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref));
    g_hash_table_insert(properties, const_cast<gchar*>("org.freedesktop.Secret.Collection.Label"),
                        g_variant_ref_sink(g_variant_new_string("Default keyring")));
    if (deadline.expired()) {
        g_hash_table_unref(properties);
        return failed(nullptr, deadline);
    }
    bool expired = false;
    const auto result = awaitPerson(deadline, expired, [&](gpointer slot) {
        secret_service_create_collection_dbus_path(service, properties, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_CREATE_NONE,
                                                   deadline.cancellable(), keepResult, slot);
    });
    g_hash_table_unref(properties);
    gchar* path = result ? secret_service_create_collection_dbus_path_finish(service, result->result, error.out()) : nullptr;
    if (expired || !result) {
        g_free(path);
        detail::keychainLogger().log(log::Level::info, "The Secret Service's prompt for a new collection went unanswered; it was dismissed");
        return errSecInteractionNotAllowed;
    }
    if (error.error) return failed(error.error, deadline);
    // No collection and no error: its prompt was dismissed.
    const bool made = path && *path && g_strcmp0(path, "/") != 0;
    if (made) {
        target.object = secret_collection_new_for_dbus_path_sync(service, path, SECRET_COLLECTION_NONE, deadline.cancellable(), error.out());
    }
    g_free(path);
    if (error.error) return failed(error.error, deadline);
    return target ? errSecSuccess : errSecInteractionNotAllowed;
}

Answer create(SecretService* service, const Query& query, const std::string& label, const Bytes& data, CallDeadline& deadline) {
    ObjectRef<SecretCollection> target;
    if (Answer found = targetCollection(service, deadline, target); !found || *found != errSecSuccess) return found;
    ErrorSlot error;
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                                          "application/octet-stream");
    // Never SECRET_ITEM_CREATE_REPLACE: an add leaves an item that is there as it is.
    ObjectRef<SecretItem> item(secret_item_create_sync(target.object, schema(), query.table, label.c_str(), value,
                                                       SECRET_ITEM_CREATE_NONE, deadline.cancellable(), error.out()));
    secret_value_unref(value);
    if (error.error) return failed(error.error, deadline);
    return item ? errSecSuccess : errSecInternalComponent;
}

Answer removeMatching(const Query& query, CallDeadline& deadline) {
    const ExchangeContext exchange;
    ErrorSlot error;
    ObjectRef<SecretService> service(openService(deadline, error.out()));
    if (!service) return failed(error.error, deadline);
    ObjectList found(nullptr);
    if (Answer searched = searchUnlocked(service.object, query, Wanted::every, deadline, found); !searched || *searched != errSecSuccess) {
        return searched;
    }
    bool removed = false;
    bool locked = false;
    for (GList* i = found.list; i; i = i->next) {
        ErrorSlot deleting;
        if (secret_item_delete_sync(SECRET_ITEM(i->data), deadline.cancellable(), deleting.out())) {
            removed = true;
            continue;
        }
        const Answer answer = failed(deleting.error, deadline);
        if (!answer) return answer;
        if (*answer != errSecInteractionNotAllowed) return answer;
        locked = true;
    }
    // An item that stays is still there: the delete is to be asked again.
    if (locked) return errSecInteractionNotAllowed;
    return removed ? errSecSuccess : errSecItemNotFound;
}

// Adds in this process are checked and made one at a time; the service has no create-if-absent.
std::mutex& addingLock() {
    static std::mutex m;
    return m;
}

} // namespace

SecretServiceKeychain::SecretServiceKeychain(std::shared_ptr<Keychain> fallback) : fallback_(std::move(fallback)) {}

KeychainRead SecretServiceKeychain::keptOr(OSStatus status, const std::string& service, const std::string& account,
                                           const std::string& accessGroup) {
    // An item kept in the file store while no Secret Service ran is still the item: a session that
    // has one now must not take it for missing (and make another in its place), nor wait for a
    // collection to show it or a silent service to answer.
    if (fallback_ && (status == errSecItemNotFound || status == errSecInteractionNotAllowed || status == errSecNotAvailable)) {
        KeychainRead kept = fallback_->copyMatching(service, account, accessGroup);
        if (kept.status == errSecSuccess) return kept;
    }
    return {status, std::nullopt};
}

KeychainRead SecretServiceKeychain::copyMatching(const std::string& service, const std::string& account,
                                                 const std::string& accessGroup) {
    if (!serviceMissing_) {
        CallDeadline deadline;
        const ExchangeContext exchange;
        const Query query{{"service", &service}, {"account", &account}, {"accessGroup", &accessGroup}};
        ErrorSlot error;
        ObjectRef<SecretService> secrets(openService(deadline, error.out()));
        std::optional<Bytes> data;
        const Answer answer = secrets ? lookupIn(secrets.object, query, deadline, data) : failed(error.error, deadline);
        if (answer && *answer == errSecSuccess) return {errSecSuccess, std::move(data)};
        if (answer) return keptOr(*answer, service, account, accessGroup);
        serviceMissing_ = true;
    }
    if (!fallback_) return {errSecNotAvailable, std::nullopt};
    return fallback_->copyMatching(service, account, accessGroup);
}

OSStatus SecretServiceKeychain::addItem(const std::string& service, const std::string& account, const Bytes& data,
                                        const std::string& accessGroup) {
    if (!serviceMissing_) {
        std::lock_guard lock(addingLock());
        CallDeadline deadline;
        const ExchangeContext exchange;
        const Query query{{"service", &service}, {"account", &account}, {"accessGroup", &accessGroup}};
        ErrorSlot error;
        ObjectRef<SecretService> secrets(openService(deadline, error.out()));
        std::optional<Bytes> existing;
        Answer answer = secrets ? lookupIn(secrets.object, query, deadline, existing) : failed(error.error, deadline);
        if (answer && *answer == errSecSuccess) return errSecDuplicateItem;
        if (answer) {
            if (keptOr(*answer, service, account, accessGroup).status == errSecSuccess) return errSecDuplicateItem;
            if (*answer != errSecItemNotFound) return *answer;
            answer = create(secrets.object, query, "Muvelo " + service, data, deadline);
            if (answer) return *answer;
        }
        serviceMissing_ = true;
    }
    return fallback_ ? fallback_->addItem(service, account, data, accessGroup) : errSecNotAvailable;
}

OSStatus SecretServiceKeychain::deleteItem(const std::string& service, const std::string& account, const std::string& accessGroup) {
    if (!serviceMissing_) {
        CallDeadline deadline;
        if (const Answer status = removeMatching({{"service", &service}, {"account", &account}, {"accessGroup", &accessGroup}}, deadline)) {
            // Items the file store kept before the Secret Service ran go with them.
            const OSStatus kept = fallback_ ? fallback_->deleteItem(service, account, accessGroup) : errSecItemNotFound;
            return *status == errSecItemNotFound && kept == errSecSuccess ? errSecSuccess : *status;
        }
        serviceMissing_ = true;
    }
    return fallback_ ? fallback_->deleteItem(service, account, accessGroup) : errSecNotAvailable;
}

OSStatus SecretServiceKeychain::deleteAll(const std::string& service, const std::string& accessGroup) {
    if (!serviceMissing_) {
        CallDeadline deadline;
        if (const Answer status = removeMatching({{"service", &service}, {"accessGroup", &accessGroup}}, deadline)) {
            const OSStatus kept = fallback_ ? fallback_->deleteAll(service, accessGroup) : errSecItemNotFound;
            return *status == errSecItemNotFound && kept == errSecSuccess ? errSecSuccess : *status;
        }
        serviceMissing_ = true;
    }
    return fallback_ ? fallback_->deleteAll(service, accessGroup) : errSecNotAvailable;
}

KeychainStore SecretServiceKeychain::store() const {
    if (!serviceMissing_) return {KeychainStoreKind::secretService, {}};
    if (!fallback_) return {KeychainStoreKind::none, {}};
    return fallback_->store();
}

namespace {

constexpr const char* secretsName = "org.freedesktop.secrets";

// What the watch's thread and its signal handlers share; the thread keeps it until it ends.
struct WatchState {
    std::function<void()> changed;
    std::atomic<bool> stopped{false};
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = nullptr;
    std::vector<guint> subscriptions;

    WatchState() = default;
    WatchState(const WatchState&) = delete;
    WatchState& operator=(const WatchState&) = delete;
    ~WatchState() {
        if (connection) {
            for (const guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    void tell() {
        if (!stopped) changed();
    }
};

void onServiceSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer state) {
    static_cast<WatchState*>(state)->tell();
}

void onPropertiesChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                         gpointer state) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    GVariant* values = nullptr;
    const gchar** invalidated = nullptr;
    g_variant_get(parameters, "(&s@a{sv}^a&s)", nullptr, &values, &invalidated);
    GVariant* locked = g_variant_lookup_value(values, "Locked", nullptr);
    bool locking = locked != nullptr;
    if (locked) g_variant_unref(locked);
    for (const gchar** name = invalidated; name && *name && !locking; ++name) locking = g_strcmp0(*name, "Locked") == 0;
    g_variant_unref(values);
    g_free(invalidated);
    if (locking) static_cast<WatchState*>(state)->tell();
}

void onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer state) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    const gchar* newOwner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
    if (newOwner && *newOwner) static_cast<WatchState*>(state)->tell();
}

gboolean quitWatchLoop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

class AvailabilityWatch {
public:
    explicit AvailabilityWatch(std::shared_ptr<WatchState> state) : state_(std::move(state)) {
        thread_ = std::thread([state = state_] {
            g_main_context_push_thread_default(state->context);
            g_main_loop_run(state->loop);
            g_main_context_pop_thread_default(state->context);
        });
    }
    AvailabilityWatch(const AvailabilityWatch&) = delete;
    AvailabilityWatch& operator=(const AvailabilityWatch&) = delete;
    ~AvailabilityWatch() {
        state_->stopped = true;
        // A source rather than g_main_loop_quit: a quit before the loop runs would be lost.
        GSource* quit = g_idle_source_new();
        g_source_set_callback(quit, quitWatchLoop, state_->loop, nullptr);
        g_source_attach(quit, state_->context);
        g_source_unref(quit);
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }

private:
    std::shared_ptr<WatchState> state_;
    std::thread thread_;
};

} // namespace

std::shared_ptr<void> SecretServiceKeychain::watchAvailability(std::function<void()> changed) {
    CallDeadline deadline;
    ErrorSlot error;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), error.out());
    if (!address) {
        detail::keychainLogger().log(log::Level::info, std::string("No session bus to watch: ") + error.error->message);
        return nullptr;
    }
    auto state = std::make_shared<WatchState>();
    state->changed = std::move(changed);
    // A connection of its own: the shared one ends the process when the bus goes.
    state->connection = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, deadline.cancellable(), error.out());
    g_free(address);
    if (!state->connection) {
        detail::keychainLogger().log(log::Level::info, std::string("No session bus to watch: ") + error.error->message);
        return nullptr;
    }
    g_main_context_push_thread_default(state->context);
    GDBusConnection* c = state->connection;
    WatchState* s = state.get();
    for (const char* member : {"CollectionCreated", "CollectionChanged"}) {
        state->subscriptions.push_back(g_dbus_connection_signal_subscribe(c, secretsName, "org.freedesktop.Secret.Service", member,
                                                                          nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                          onServiceSignal, s, nullptr));
    }
    state->subscriptions.push_back(g_dbus_connection_signal_subscribe(c, secretsName, "org.freedesktop.DBus.Properties",
                                                                      "PropertiesChanged", nullptr, "org.freedesktop.Secret.Collection",
                                                                      G_DBUS_SIGNAL_FLAGS_NONE, onPropertiesChanged, s, nullptr));
    state->subscriptions.push_back(g_dbus_connection_signal_subscribe(c, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                                      "NameOwnerChanged", "/org/freedesktop/DBus", secretsName,
                                                                      G_DBUS_SIGNAL_FLAGS_NONE, onNameOwnerChanged, s, nullptr));
    g_main_context_pop_thread_default(state->context);
    // The bus takes a connection's messages in order: once this call is answered, the match rules
    // above are in place and nothing that happens after this returns is missed.
    GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                                                  nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, deadline.cancellable(), nullptr);
    if (reply) g_variant_unref(reply);
    return std::make_shared<AvailabilityWatch>(std::move(state));
}

std::shared_ptr<Keychain> Keychain::makeSystem(bool fileStoreAllowed) {
    std::shared_ptr<Keychain> fallback;
    if (fileStoreAllowed) fallback = std::make_shared<FileKeychain>(FileKeychain::defaultPath());
    return std::make_shared<SecretServiceKeychain>(std::move(fallback));
}

} // namespace muvelo::platform::keychain

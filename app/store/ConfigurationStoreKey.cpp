/*
 * Obtains the key that the configuration store's secrets are sealed under and hands it out through
 * a KeyedValueSealer. ask makes one attempt: it reads the keychain item, tests it against a value
 * already sealed in the store, and makes a new key when nothing sealed could be lost. sealer runs
 * that on the caller's thread. fetchingSealer puts a StoreKeyFetch in between, which runs it on a
 * background thread, parks the result in fetched_ under its mutex and prompts the sealer to
 * collect it.
 */
#include "app/store/ConfigurationStoreKey.h"

#include "app/shell/AppLog.h"
#include "platform/crypto/SecureRandom.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace muvelo {

using namespace platform::keychain;

namespace {

// A successful status is not enough: an item without data, or one of 31 bytes, counts as damaged.
bool isStoreKey(const KeychainRead& read) {
    return read.status == errSecSuccess && read.data && read.data->size() == ConfigurationStoreKey::byteCount;
}

// One value sealed in the store, or none; `unsure` when that cannot be told.
std::optional<platform::store::ModelContainer::SealedSample> storeSample(const ConfigurationStoreKey::SealedSample& sealedSample,
                                                                         bool& unsure) {
    unsure = false;
    // An empty function is taken as a store with nothing sealed, not as doubt: ask then accepts an
    // item by its size and may replace a damaged one.
    if (!sealedSample) return std::nullopt;
    try {
        return sealedSample();
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Whether the configuration store holds sealed secrets cannot be told: ") + error.what());
        unsure = true;
        return std::nullopt;
    }
}

// Tries the key in a throwaway sealer, which may hold it by reference because it ends with this
// call. Whether the value opened is all that matters, so the plaintext is wiped at once.
bool opensSample(const Bytes& key, const platform::store::ModelContainer::SealedSample& sample) {
    platform::store::KeyedValueSealer probe([&key] { return std::optional<Bytes>(key); });
    std::optional<Bytes> plain = probe.open(sample.stored, sample.context);
    if (plain) platform::crypto::secureZero(*plain);
    return plain.has_value();
}

} // namespace

ConfigurationStoreKey::Answer ConfigurationStoreKey::ask(Keychain& keychain, const SealedSample& sealedSample) {
    KeychainRead read = keychain.copyMatching(service, account);
    if (read.status != errSecSuccess && read.status != errSecItemNotFound) {
        AppLog::data().error("The configuration store's key cannot be read from the secret store: " + std::to_string(read.status) +
                             " — asked again later");
        // The flags steer StoreKeyFetch: the first keeps plain reads from starting another fetch,
        // the second makes the running fetch retry. With neither set, the next ask of either kind
        // starts over.
        return {std::nullopt, read.status == errSecInteractionNotAllowed, read.status == errSecNotAvailable};
    }
    bool unsure = false;
    const std::optional<platform::store::ModelContainer::SealedSample> sample = storeSample(sealedSample, unsure);
    if (isStoreKey(read)) {
        // Without a sealed value there is nothing to test against, so the size check alone
        // decides.
        if (!unsure && (!sample || opensSample(*read.data, *sample))) return {read.data};
        platform::crypto::secureZero(*read.data);
        AppLog::data().error(unsure ? "The configuration store's key is not taken while the store's secrets cannot be read to "
                                      "check it — asked again later"
                                    : "The secret store's item for the configuration store's key does not open the store's "
                                      "secrets; it is left as it is and asked again later");
        return {};
    }
    // Reached with a missing item or one that is no key. A sealed value, or doubt about one, has
    // to stop here, before the delete and add below.
    if (unsure || sample) {
        AppLog::data().error(read.status == errSecSuccess
                                 ? "The configuration store's key in the secret store is damaged; it is left as it is and "
                                   "the secrets sealed under it stay in the store unopened"
                                 : "The secret store does not show the configuration store's key now (locked or not yet "
                                   "available); the secrets sealed under it stay in the store and the key is asked again later");
        return {};
    }
    if (read.status == errSecSuccess) {
        // No value is sealed under it: a fresh key costs nothing.
        AppLog::data().error("The configuration store's key in the secret store is damaged — a new key takes its place");
        const OSStatus removed = keychain.deleteItem(service, account);
        // An item already gone is as good as removed; what matters is that the add below finds the
        // place free.
        if (removed != errSecSuccess && removed != errSecItemNotFound) {
            AppLog::data().error("The damaged key cannot be removed from the secret store: " + std::to_string(removed));
            return {std::nullopt, removed == errSecInteractionNotAllowed};
        }
    }
    Bytes fresh = platform::crypto::SecureRandom::bytes(byteCount);
    const OSStatus added = keychain.addItem(service, account, fresh);
    // The key returned comes from the read-back, so this copy is done with whether or not the add
    // worked.
    platform::crypto::secureZero(fresh);
    if (added != errSecSuccess && added != errSecDuplicateItem) {
        AppLog::data().error("The configuration store's key cannot be kept in the secret store: " + std::to_string(added));
        return {std::nullopt, added == errSecInteractionNotAllowed};
    }
    // What the secret store kept is the key, also when another process added one first.
    KeychainRead kept = keychain.copyMatching(service, account);
    if (!isStoreKey(kept)) {
        AppLog::data().error("The configuration store's new key cannot be read back from the secret store: " +
                             std::to_string(kept.status));
        return {std::nullopt, kept.status == errSecInteractionNotAllowed};
    }
    return {kept.data};
}

std::shared_ptr<platform::store::KeyedValueSealer> ConfigurationStoreKey::sealer(std::shared_ptr<Keychain> keychain,
                                                                                SealedSample sealedSample,
                                                                                platform::store::KeyedValueSealer::Clock clock) {
    return std::make_shared<platform::store::KeyedValueSealer>(
        [keychain = std::move(keychain), sealedSample = std::move(sealedSample)] { return obtain(*keychain, sealedSample); },
        std::move(clock));
}

namespace {

// The one fetch of the key at a time, on a thread of its own, and what it found.
class StoreKeyFetch : public std::enable_shared_from_this<StoreKeyFetch> {
public:
    static constexpr std::chrono::seconds firstPause{10};
    static constexpr std::chrono::seconds longestPause{60};
    static constexpr std::chrono::seconds deliberateWait{5};

    StoreKeyFetch(std::shared_ptr<Keychain> keychain, ConfigurationStoreKey::SealedSample sealedSample)
        : keychain_(std::move(keychain)), sealedSample_(std::move(sealedSample)) {}

    // Sets sealer_ without the mutex, so it has to run before the first ask starts a thread that
    // reads it.
    void deliverTo(const std::shared_ptr<platform::store::KeyedValueSealer>& sealer) { sealer_ = sealer; }

    std::optional<Bytes> ask(platform::store::KeyedValueSealer::KeyAsk who) {
        using KeyAsk = platform::store::KeyedValueSealer::KeyAsk;
        std::unique_lock lock(mutex_);
        if (fetched_) return takeFetched();
        if (running_) {
            // Someone wants it now: a fetch waiting out a pause asks at once.
            if (who == KeyAsk::deliberate) {
                hurried_ = true;
                changed_.notify_all();
            }
        } else {
            // After a refusal for the user, a read must not bring the prompt up again; a
            // deliberate ask may.
            if (waitsForUser_ && who == KeyAsk::read) return std::nullopt;
            running_ = true;
            waitsForUser_ = false;
            // Detached: a fetch may wait minutes on a prompt, and the process must be free to end meanwhile.
            std::thread([self = shared_from_this()] { self->fetch(); }).detach();
        }
        if (who != KeyAsk::deliberate) return std::nullopt;
        // A save wants the key now: a secret store that answers is waited for, a bounded while, so that
        // the first secret a user saves is not refused for a key still on its way.
        changed_.wait_for(lock, deliberateWait, [&] { return fetched_.has_value() || !running_; });
        if (fetched_) return takeFetched();
        return std::nullopt;
    }

private:
    std::optional<Bytes> takeFetched() {
        std::optional<Bytes> key = std::move(fetched_);
        // A moved-from optional still holds a value, so without the reset the next ask would hand
        // out a spent key.
        fetched_.reset();
        return key;
    }

    void fetch() {
        // The pauses run 10, 20, 40, 60, 60 seconds. The continue below passes through this step,
        // so a pause cut short by a deliberate ask lengthens the next one too.
        for (std::chrono::seconds pause = firstPause;; pause = std::min(pause * 2, longestPause)) {
            ConfigurationStoreKey::Answer answer;
            try {
                // Called without the mutex, because the secret store may hang and callers of ask
                // must still get in. An exception leaves the answer empty, which ends this fetch
                // and lets the next ask start another.
                answer = ConfigurationStoreKey::ask(*keychain_, sealedSample_);
            } catch (const std::exception& error) {
                AppLog::data().error(std::string("The configuration store's key could not be fetched: ") + error.what());
            }
            std::unique_lock lock(mutex_);
            if (answer.unanswered && !answer.key) {
                // Not answered yet: asked again here, so that a service answering late is heard without a read.
                hurried_ = false;
                // Nothing signals changed_ when the sealer goes away, so that is noticed at the
                // latest when the pause runs out; the thread then ends instead of asking on.
                changed_.wait_for(lock, pause, [&] { return hurried_ || sealer_.expired(); });
                if (!sealer_.expired()) continue;
            }
            const bool arrived = answer.key.has_value();
            // Changed under the same lock as fetched_, so a waiting save never sees the fetch
            // ended with its key still to come.
            running_ = false;
            waitsForUser_ = answer.waitsForUser;
            fetched_ = std::move(answer.key);
            changed_.notify_all();
            // obtainKey comes back into ask, which takes this same mutex; holding it here would
            // deadlock.
            lock.unlock();
            // Asked again now, the sealer takes what was found and tells its observers.
            if (arrived) {
                if (auto sealer = sealer_.lock()) sealer->obtainKey();
            }
            return;
        }
    }

    std::shared_ptr<Keychain> keychain_;
    ConfigurationStoreKey::SealedSample sealedSample_;
    // Weak because the sealer's key source owns this object; a strong pointer back would keep both
    // alive for good.
    std::weak_ptr<platform::store::KeyedValueSealer> sealer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // A key found but not yet collected; takeFetched empties it, so each result is handed out
    // once.
    std::optional<Bytes> fetched_;
    bool running_ = false;
    bool waitsForUser_ = false;
    bool hurried_ = false;
};

} // namespace

std::shared_ptr<platform::store::KeyedValueSealer> ConfigurationStoreKey::fetchingSealer(std::shared_ptr<Keychain> keychain,
                                                                                        SealedSample sealedSample,
                                                                                        platform::store::KeyedValueSealer::Clock clock) {
    auto fetch = std::make_shared<StoreKeyFetch>(std::move(keychain), std::move(sealedSample));
    // The sealer owns the fetch through this lambda. A running thread holds its own reference, so
    // the fetch outlives a sealer dropped midway.
    auto sealer = std::make_shared<platform::store::KeyedValueSealer>(
        platform::store::KeyedValueSealer::AskingKeySource([fetch](platform::store::KeyedValueSealer::KeyAsk who) { return fetch->ask(who); }),
        std::move(clock));
    fetch->deliverTo(sealer);
    return sealer;
}

} // namespace muvelo

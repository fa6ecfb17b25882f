#pragma once

#include "platform/foundation/Bytes.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace muvelo::platform::store {

// Keeps the values of a store's sealed properties out of its file in the clear: a sealed property is
// written in the protected form and read back as its plain value, so every reader of the model sees
// the plain value. A value found in the clear (a file written before the property was sealed) reads
// as it is.
class ValueSealer {
public:
    virtual ~ValueSealer() = default;

    // The protected form of `plain`, bound to `context` (the entity and property). Throws StoreError
    // (sealingFailed) when it cannot be made; there is no clear-text fallback.
    virtual Bytes seal(std::span<const std::uint8_t> plain, std::string_view context) = 0;
    // The plain bytes of a protected form, or none when it does not open (another key, damage, no key).
    virtual std::optional<Bytes> open(std::span<const std::uint8_t> sealed, std::string_view context) = 0;

    // Whether stored bytes are in the protected form rather than in the clear.
    static bool isSealed(std::span<const std::uint8_t> stored);
};

// AES-256-GCM under one 32-byte key: "MVS1", a random 12-byte nonce, the ciphertext and the 16-byte
// tag, with the context as authenticated data (a value moved to another property does not open).
// The key is asked of `key` at first use and kept. After a failed ask (none, or not 32 bytes) every
// seal asks again, and so does obtainKey (the secret store was unlocked, or the user asked), while a
// read asks again only once `retryPause` has passed on `clock` (a refusing secret store is not asked
// once per row, nor made to prompt in a storm). Any thread.
class KeyedValueSealer : public ValueSealer {
public:
    using KeySource = std::function<std::optional<Bytes>()>;
    // Who asks: a read, or a seal or obtainKey, where someone wants the key now.
    enum class KeyAsk { read, deliberate };
    using AskingKeySource = std::function<std::optional<Bytes>(KeyAsk)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds defaultRetryPause{10};

    explicit KeyedValueSealer(KeySource key, Clock clock = {}, std::chrono::steady_clock::duration retryPause = defaultRetryPause);
    // A source told who asks.
    explicit KeyedValueSealer(AskingKeySource key, Clock clock = {}, std::chrono::steady_clock::duration retryPause = defaultRetryPause);
    ~KeyedValueSealer() override;

    Bytes seal(std::span<const std::uint8_t> plain, std::string_view context) override;
    std::optional<Bytes> open(std::span<const std::uint8_t> sealed, std::string_view context) override;

    // Whether the key is held (asked and given).
    bool holdsKey();
    // Asks for the key now unless it is held, pause or not; whether it is held then.
    bool obtainKey();
    // Calls `arrived` when the key is given: at its first ask, or after a refusal (values that did not
    // open may open now). It runs on the thread that asked, which may be inside a read or save of the
    // store: the observer only hands the work on. Lasts while the returned handle lives.
    [[nodiscard]] std::shared_ptr<void> observeKeyArrival(std::function<void()> arrived);

private:
    enum class Ask { ifDue, always };
    // The key, asked when not yet held (after a refusal only when `ask` allows it); none when the
    // source has none.
    std::optional<Bytes> key(Ask ask);

    AskingKeySource source_;
    Clock clock_;
    std::chrono::steady_clock::duration retryPause_;
    std::mutex mutex_;
    std::optional<Bytes> key_;
    std::optional<std::chrono::steady_clock::time_point> refusedAt_;
    std::mutex observersMutex_;
    std::vector<std::weak_ptr<std::function<void()>>> observers_;
};

} // namespace muvelo::platform::store

#pragma once

#include "platform/foundation/Bytes.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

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
// The key is asked of `key` at first use and kept. After a failed ask (none, or not 32 bytes) reads
// open nothing without asking again (a refusing secret store is not asked once per row); the next
// seal asks again. Any thread.
class KeyedValueSealer : public ValueSealer {
public:
    using KeySource = std::function<std::optional<Bytes>()>;
    explicit KeyedValueSealer(KeySource key);
    ~KeyedValueSealer() override;

    Bytes seal(std::span<const std::uint8_t> plain, std::string_view context) override;
    std::optional<Bytes> open(std::span<const std::uint8_t> sealed, std::string_view context) override;

private:
    // The key, asked when not yet held (and, after a refusal, only when `askAgain`); none when the
    // source has none.
    std::optional<Bytes> key(bool askAgain);

    KeySource source_;
    std::mutex mutex_;
    std::optional<Bytes> key_;
    bool refused_ = false;
};

} // namespace muvelo::platform::store

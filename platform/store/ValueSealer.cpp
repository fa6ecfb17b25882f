#include "platform/store/ValueSealer.h"

#include "platform/crypto/AEAD.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/foundation/CompilerWarnings.h"
#include "platform/store/StoreError.h"

#include <algorithm>
#include <array>

namespace muvelo::platform::store {

namespace {

constexpr std::array<std::uint8_t, 4> sealedMagic{'M', 'V', 'S', '1'};
constexpr std::size_t sealKeyByteCount = 32;
constexpr std::size_t sealedOverhead = sealedMagic.size() + crypto::AEAD::nonceByteCount + crypto::AEAD::tagByteCount;

std::span<const std::uint8_t> contextBytes(std::string_view context) {
    return {reinterpret_cast<const std::uint8_t*>(context.data()), context.size()};
}

} // namespace

bool ValueSealer::isSealed(std::span<const std::uint8_t> stored) {
    return stored.size() >= sealedOverhead && std::equal(sealedMagic.begin(), sealedMagic.end(), stored.begin());
}

KeyedValueSealer::KeyedValueSealer(KeySource key, Clock clock, std::chrono::steady_clock::duration retryPause)
    : KeyedValueSealer(key ? AskingKeySource([key = std::move(key)](KeyAsk) { return key(); }) : AskingKeySource(), std::move(clock),
                       retryPause) {}

KeyedValueSealer::KeyedValueSealer(AskingKeySource key, Clock clock, std::chrono::steady_clock::duration retryPause)
    : source_(std::move(key)), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      retryPause_(retryPause) {}

KeyedValueSealer::~KeyedValueSealer() {
    if (key_) crypto::secureZero(*key_);
}

std::optional<Bytes> KeyedValueSealer::key(Ask ask) {
    bool arrived = false;
    std::optional<Bytes> result;
    {
        std::lock_guard lock(mutex_);
        if (!key_) {
            if (refusedAt_ && ask == Ask::ifDue && clock_() - *refusedAt_ < retryPause_) return std::nullopt;
            std::optional<Bytes> asked = source_ ? source_(ask == Ask::ifDue ? KeyAsk::read : KeyAsk::deliberate) : std::nullopt;
            if (!asked || asked->size() != sealKeyByteCount) {
                if (asked) crypto::secureZero(*asked);
                refusedAt_ = clock_();
                return std::nullopt;
            }
            key_ = std::move(asked);
            arrived = true;
            refusedAt_.reset();
        }
        result = key_;
    }
    if (arrived) {
        std::vector<std::shared_ptr<std::function<void()>>> called;
        {
            std::lock_guard lock(observersMutex_);
            std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
            for (const auto& weak : observers_) {
                if (auto observer = weak.lock()) called.push_back(std::move(observer));
            }
        }
        for (const auto& observer : called) (*observer)();
    }
    return result;
}

bool KeyedValueSealer::holdsKey() {
    std::lock_guard lock(mutex_);
    return key_.has_value();
}

bool KeyedValueSealer::obtainKey() {
    std::optional<Bytes> k = key(Ask::always);
    if (!k) return false;
    crypto::secureZero(*k);
    return true;
}

std::shared_ptr<void> KeyedValueSealer::observeKeyArrival(std::function<void()> arrived) {
    auto observer = std::make_shared<std::function<void()>>(std::move(arrived));
    std::lock_guard lock(observersMutex_);
    observers_.push_back(observer);
    return observer;
}

Bytes KeyedValueSealer::seal(std::span<const std::uint8_t> plain, std::string_view context) {
    std::optional<Bytes> k = key(Ask::always);
    if (!k) throw StoreError(StoreError::Kind::sealingFailed, "The store's key is not available: the value was not saved");
    crypto::AEAD aead(crypto::AEADAlgorithm::aesGCM, *k);
    crypto::secureZero(*k);
    const Bytes nonce = crypto::SecureRandom::bytes(crypto::AEAD::nonceByteCount);
    Bytes out(sealedMagic.begin(), sealedMagic.end());
    // g++ 12 takes the growth past the magic's bytes for a copy out of their bounds (a known false positive).
    MUVELO_GCC12_WARNINGS_PUSH MUVELO_GCC12_IGNORE("-Warray-bounds") MUVELO_GCC12_IGNORE("-Wstringop-overread")
    out.insert(out.end(), nonce.begin(), nonce.end());
    MUVELO_GCC12_WARNINGS_POP
    const std::size_t start = out.size();
    out.resize(start + plain.size() + crypto::AEAD::tagByteCount);
    aead.sealInto(nonce, plain, contextBytes(context), std::span(out).subspan(start));
    return out;
}

std::optional<Bytes> KeyedValueSealer::open(std::span<const std::uint8_t> sealed, std::string_view context) {
    if (!isSealed(sealed)) return std::nullopt;
    std::optional<Bytes> k = key(Ask::ifDue);
    if (!k) return std::nullopt;
    crypto::AEAD aead(crypto::AEADAlgorithm::aesGCM, *k);
    crypto::secureZero(*k);
    const auto nonce = sealed.subspan(sealedMagic.size(), crypto::AEAD::nonceByteCount);
    const auto box = sealed.subspan(sealedMagic.size() + crypto::AEAD::nonceByteCount);
    Bytes plain(box.size() - crypto::AEAD::tagByteCount);
    try {
        aead.openInto(nonce, box, contextBytes(context), plain);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return plain;
}

} // namespace muvelo::platform::store

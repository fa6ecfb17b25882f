#pragma once

#include "platform/crypto/SecureBytes.h"

#include <cstddef>
#include <span>

namespace muvelo::platform::crypto {

// The system random source (getrandom). A failure is CryptoError randomUnavailable; there is no
// fallback source. Callable from any thread.
struct SecureRandom {
    static void fill(std::span<std::uint8_t> out);
    static Bytes bytes(std::size_t count);
};

// Keeps the processor in its data-independent-timing mode for the life of the scope and restores
// the previous mode after (aarch64 with DIT; nothing to do on x86-64). Code inside must be
// constant-time on its own as well.
class TimingSafeScope {
public:
    TimingSafeScope() noexcept;
    ~TimingSafeScope();
    TimingSafeScope(const TimingSafeScope&) = delete;
    TimingSafeScope& operator=(const TimingSafeScope&) = delete;

private:
    [[maybe_unused]] bool restore_ = false; // read only where the mode exists (aarch64)
};

} // namespace muvelo::platform::crypto

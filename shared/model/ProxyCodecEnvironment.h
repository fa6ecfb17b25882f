#pragma once

// The two outside inputs of the protocol layers and codecs: random bytes and the clock.

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"

#include <cstdint>
#include <functional>

namespace muvelo {

struct ProxyCodecEnvironment {
    // `count` random bytes; the count is never negative. Callable from any thread.
    std::function<Bytes(int64_t count)> randomBytes;
    // The current date. Callable from any thread.
    std::function<Date()> now;

    // The system's secure random source and the system clock.
    static ProxyCodecEnvironment system();
};

} // namespace muvelo

#pragma once

// Header-only; include as "tests/support/Eventually.h".

#include <chrono>
#include <thread>

namespace muvelo::testsupport {

// How long a test waits for something that is sure to happen: only a hang gets this far, however
// loaded the machine is.
inline constexpr std::chrono::seconds eventuallyLimit{60};

// Polls `condition` until it holds, for at most `limit`; returns whether it held.
template <class Condition>
bool eventually(Condition condition, std::chrono::steady_clock::duration limit = eventuallyLimit) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= giveUp) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace muvelo::testsupport

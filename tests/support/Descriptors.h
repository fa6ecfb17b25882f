#pragma once

// Header-only; include as "tests/support/Descriptors.h".

#include "tests/support/Eventually.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace muvelo::testsupport {

// Descriptors this process holds.
inline std::size_t openDescriptorCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The count once it has stayed the same for a while (relays let go of descriptors on their own
// threads), or whatever it is when eventuallyLimit is over.
inline std::size_t settledDescriptorCount() {
    const auto giveUp = std::chrono::steady_clock::now() + eventuallyLimit;
    std::size_t last = openDescriptorCount();
    for (int still = 0; still < 30 && std::chrono::steady_clock::now() < giveUp;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::size_t now = openDescriptorCount();
        still = now == last ? still + 1 : 0;
        last = now;
    }
    return last;
}

} // namespace muvelo::testsupport

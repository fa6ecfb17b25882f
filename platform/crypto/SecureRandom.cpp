/*
 * Fills buffers from getrandom and, on aarch64, switches the processor's DIT bit on for the life
 * of a scope.
 */
#include "platform/crypto/SecureRandom.h"

#include "platform/crypto/CryptoError.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#if defined(__aarch64__)
#include <sys/auxv.h>
#ifndef HWCAP_DIT
#define HWCAP_DIT (1UL << 24)
#endif
#endif

namespace muvelo::platform::crypto {

void SecureRandom::fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // May return fewer bytes than asked, so done carries the position; an empty span makes no
        // call.
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, since later calls may change errno. The wipe leaves no half-filled
            // buffer behind.
            const int error = errno;
            secureZero(out);
            throw CryptoError(CryptoError::Case::randomUnavailable,
                              std::string("the system random source failed: ") + std::strerror(error));
        }
        done += static_cast<std::size_t>(n);
    }
}

Bytes SecureRandom::bytes(std::size_t count) {
    Bytes out(count);
    fill(out);
    return out;
}

#if defined(__aarch64__)

namespace {

bool hasDIT() noexcept {
    // Touching the register on a processor without DIT would trap, so the constructor asks here
    // first.
    static const bool present = (getauxval(AT_HWCAP) & HWCAP_DIT) != 0;
    return present;
}

// DIT is PSTATE bit 24, read and written through the system register s3_3_c4_c2_5.
std::uint64_t readDIT() noexcept {
    std::uint64_t value;
    asm volatile("mrs %0, s3_3_c4_c2_5" : "=r"(value));
    return value;
}

void writeDIT(std::uint64_t value) noexcept { asm volatile("msr s3_3_c4_c2_5, %0" : : "r"(value) : "memory"); }

} // namespace

TimingSafeScope::TimingSafeScope() noexcept {
    if (!hasDIT()) return;
    if ((readDIT() & (1ULL << 24)) == 0) {
        writeDIT(1ULL << 24);
        // Set only by the scope that turned the bit on: a nested one finds it set and leaves
        // restore_ false, so the mode lasts until the outer one ends.
        restore_ = true;
    }
}

TimingSafeScope::~TimingSafeScope() {
    if (restore_) writeDIT(0);
}

#else

TimingSafeScope::TimingSafeScope() noexcept = default;
TimingSafeScope::~TimingSafeScope() = default;

#endif

} // namespace muvelo::platform::crypto

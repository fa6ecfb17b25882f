/*
 * Makes, reads and writes 16-byte identifiers. random() asks the system for bytes on each call,
 * while unique() draws them from a generator kept per thread and seeded from that same source;
 * both finish in version4. A generation counter, raised in a forked child, tells a generator when
 * its state must be seeded anew.
 */
#include "platform/foundation/UUID.h"

#include "platform/foundation/Error.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/random.h>

namespace muvelo {
namespace {

constexpr bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Loops because getrandom may deliver fewer bytes than asked or be interrupted by a signal. Other
// failures throw, so a normal return means the whole buffer is filled.
void fillFromSystem(void* data, std::size_t size) {
    auto* bytes = static_cast<uint8_t*>(data);
    std::size_t filled = 0;
    while (filled < size) {
        ssize_t n = getrandom(bytes + filled, size - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error(std::string("The system random source failed: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
}

// Overwrites 6 of the 128 bits and leaves 122 as they came.
UUID version4(UUID::Bytes16 bytes) {
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return UUID(bytes);
}

// Bumped in a forked child, so that its threads do not go on with the parent's sequences.
std::atomic<unsigned> forkGeneration{1};

// xoshiro256**: 256 bits of state, seeded from the system for each thread (and again after a fork).
struct ThreadGenerator {
    uint64_t state[4];
    unsigned generation; // 0 until seeded

    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    uint64_t next() {
        const unsigned now = forkGeneration.load(std::memory_order_relaxed);
        if (generation != now) {
            // An all-zero state would stay zero; 256 system bits are that only by a fault.
            do fillFromSystem(state, sizeof state);
            while ((state[0] | state[1] | state[2] | state[3]) == 0);
            // Recorded only after seeding succeeds: if fillFromSystem throws, the next call tries
            // again.
            generation = now;
        }
        // The result comes from the state before it is advanced, and the order of the steps below
        // matters, as each uses words the earlier ones changed.
        const uint64_t result = rotl(state[1] * 5, 7) * 9;
        const uint64_t t = state[1] << 17;
        state[2] ^= state[0];
        state[3] ^= state[1];
        state[1] ^= state[2];
        state[0] ^= state[3];
        state[2] ^= t;
        state[3] = rotl(state[3], 45);
        return result;
    }
};

// Zero-initialised, so its generation 0 differs from the counter's starting 1 and the first next()
// seeds it.
thread_local ThreadGenerator threadGenerator{};

const bool forksWatched = [] {
    ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
    return true;
}();

} // namespace

UUID UUID::random() {
    Bytes16 bytes;
    fillFromSystem(bytes.data(), bytes.size());
    return version4(bytes);
}

UUID UUID::unique() {
    (void)forksWatched;
    const uint64_t high = threadGenerator.next();
    const uint64_t low = threadGenerator.next();
    Bytes16 bytes;
    std::memcpy(bytes.data(), &high, 8);
    std::memcpy(bytes.data() + 8, &low, 8);
    return version4(bytes);
}

std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Bytes16 bytes{};
    std::size_t b = 0;
    for (std::size_t i = 0; i < 36;) {
        if (isDashPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // The groups between dashes have even lengths, so a pair starts at 34 at the latest and i
        // + 1 stays within the 36 characters. A misplaced dash fails as a digit, with -1.
        int hi = hexValue(text[i]);
        int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[b++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return UUID(bytes);
}

std::string UUID::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t b = 0; b < 16; ++b) {
        // Dashes by byte rather than by character: bytes 4, 6, 8 and 10 start at characters 8, 13,
        // 18 and 23 less the dash itself.
        if (b == 4 || b == 6 || b == 8 || b == 10) out += '-';
        out += digits[bytes_[b] >> 4];
        out += digits[bytes_[b] & 0x0F];
    }
    return out;
}

} // namespace muvelo

std::size_t std::hash<muvelo::UUID>::operator()(const muvelo::UUID& id) const noexcept {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, id.bytes().data(), 8);
    std::memcpy(&b, id.bytes().data() + 8, 8);
    // Without the multiplication, any identifier with two equal halves would hash to 0.
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

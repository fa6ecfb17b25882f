#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <span>
#include <vector>

namespace muvelo::platform::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Overwrites memory so that the compiler cannot drop the stores.
void secureZero(void* data, std::size_t count) noexcept;
inline void secureZero(std::span<std::uint8_t> bytes) noexcept { secureZero(bytes.data(), bytes.size()); }

// Equality whose running time depends on the lengths only, never on the contents.
// Inputs of different lengths are unequal.
bool timingSafeEqual(ByteView a, ByteView b) noexcept;

// Wipes every buffer it releases, so that neither growth nor destruction leaves a copy behind.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept {
        secureZero(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Bytes of a secret (keys, shared secrets, derived keys). Wiped when released; compared in
// constant time. Reads as a ByteView wherever one is taken.
class SecureBytes {
public:
    using value_type = std::uint8_t;

    SecureBytes() = default;
    explicit SecureBytes(std::size_t count) : bytes_(count, 0) {}
    explicit SecureBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecureBytes(std::initializer_list<std::uint8_t> bytes) : bytes_(bytes) {}
    // Takes over the contents of an ordinary buffer and wipes that buffer.
    explicit SecureBytes(Bytes&& bytes);

    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::uint8_t* begin() noexcept { return bytes_.data(); }
    std::uint8_t* end() noexcept { return bytes_.data() + bytes_.size(); }
    const std::uint8_t* begin() const noexcept { return bytes_.data(); }
    const std::uint8_t* end() const noexcept { return bytes_.data() + bytes_.size(); }
    std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }

    ByteView view() const noexcept { return {bytes_.data(), bytes_.size()}; }
    std::span<std::uint8_t> mutableView() noexcept { return {bytes_.data(), bytes_.size()}; }
    void resize(std::size_t count) { bytes_.resize(count, 0); }
    void append(ByteView bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
    // A plain copy, for the places that must hand the secret on (wire output, storage).
    Bytes copyBytes() const { return Bytes(bytes_.begin(), bytes_.end()); }

    friend bool operator==(const SecureBytes& a, const SecureBytes& b) noexcept {
        return timingSafeEqual(a.view(), b.view());
    }

private:
    std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> bytes_;
};

using SymmetricKey = SecureBytes;

} // namespace muvelo::platform::crypto

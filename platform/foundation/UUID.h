#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

// 16 bytes. The default value is all zeros; new identifiers come from random().
class UUID {
public:
    using Bytes16 = std::array<uint8_t, 16>;

    constexpr UUID() = default;
    constexpr explicit UUID(const Bytes16& bytes) : bytes_(bytes) {}

    // Version 4 from the OS random source.
    static UUID random();
    // Version 4 from this thread's generator, seeded once from the OS random source (again in a forked
    // child): as unlikely to repeat as random(), without a system call each, but predictable to one who
    // saw the thread's earlier ones. For identifiers that only need to differ, never for secrets.
    static UUID unique();
    // 8-4-4-4-12 hexadecimal digits in either letter case; anything else gives none.
    static std::optional<UUID> fromString(std::string_view text);

    // 36 characters, upper-case digits.
    std::string uuidString() const;
    constexpr const Bytes16& bytes() const { return bytes_; }

    friend constexpr bool operator==(const UUID&, const UUID&) = default;
    friend constexpr auto operator<=>(const UUID&, const UUID&) = default;

private:
    Bytes16 bytes_{};
};

} // namespace muvelo

template <>
struct std::hash<muvelo::UUID> {
    std::size_t operator()(const muvelo::UUID& id) const noexcept;
};

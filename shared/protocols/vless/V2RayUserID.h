#pragma once

// The 16-byte user identity of VLESS and VMess, read from the proxy's user-ID text.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace muvelo {

struct V2RayUserID {
    std::array<uint8_t, 16> bytes{};

    // A UUID text (32 hexadecimal digits once every "-" is dropped, 32 to 36 bytes in all) as its bytes;
    // a name of 1 to 30 bytes as the name-based UUID under the all-zero namespace; anything else none.
    static std::optional<V2RayUserID> fromText(std::string_view text);

    friend bool operator==(const V2RayUserID&, const V2RayUserID&) = default;
};

} // namespace muvelo

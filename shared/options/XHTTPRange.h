#pragma once

// An integer range of the XHTTP settings and the XMUX limits, from <= to.

#include "platform/foundation/Bytes.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>

namespace muvelo {

struct XHTTPRange {
    int64_t from = 0;
    int64_t to = 0;

    // A JSON number (not a Boolean) n gives n to n, its fraction cut; a text "n" or "a-b" (blanks around
    // it trimmed, either order) gives the range; anything else none.
    static std::optional<XHTTPRange> read(const nlohmann::json& value);

    // from when to - from is below 2; else from + (8 random bytes, big-endian) mod (to - from): the upper
    // bound itself is never drawn.
    int64_t draw(const std::function<Bytes(std::size_t)>& randomBytes) const;

    friend bool operator==(const XHTTPRange&, const XHTTPRange&) = default;
};

// The number when from equals to, else the text "from-to".
void to_json(nlohmann::json& json, const XHTTPRange& value);

} // namespace muvelo

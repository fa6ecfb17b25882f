#pragma once

// The order of outbound lists: the stored position (absent positions last), then the name in the
// desktop's own order for names (letter case aside, runs of digits by their value), then the id's text.
// The outbound directory sorts by it, and the legacy move orders the legacy rows by it.

#include "platform/foundation/UUID.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

// How the desktop orders two names: negative, 0 or positive. "Proxy 2" comes before "Proxy 10".
int localizedStandardCompare(std::string_view a, std::string_view b);

struct OutboundOrder {
    struct Key {
        std::optional<std::int64_t> sortOrder;
        std::string name;
        UUID id;

        // Strict: keys equal in all three are not less than each other.
        bool precedes(const Key& other) const;
        friend bool operator<(const Key& a, const Key& b) { return a.precedes(b); }
    };
};

} // namespace muvelo

#include "app/extension/TunnelStatus.h"

namespace muvelo {

std::optional<std::string_view> tunnelStatusName(std::int64_t status) {
    switch (status) {
    case 0: return "invalid";
    case 1: return "disconnected";
    case 2: return "connecting";
    case 3: return "connected";
    case 4: return "reasserting";
    case 5: return "disconnecting";
    default: return std::nullopt;
    }
}

} // namespace muvelo

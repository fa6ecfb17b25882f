#include "shared/traffic/FlowCloseReason.h"

#include <cerrno>

namespace muvelo {

std::optional<int> FlowCloseReason::posixError() const {
    switch (kind) {
    case Kind::couldNotConnect:
        switch (connectFailure) {
        case ConnectFailure::timedOut: return ETIMEDOUT;
        case ConnectFailure::interfaceUnavailable: return ENETUNREACH;
        case ConnectFailure::refused: return ECONNREFUSED;
        }
        return ECONNREFUSED;
    case Kind::finished: return std::nullopt;
    case Kind::upstreamBroke: return ECONNRESET;
    case Kind::aborted: return ECONNABORTED;
    case Kind::refused: return ECONNREFUSED;
    }
    return std::nullopt;
}

} // namespace muvelo

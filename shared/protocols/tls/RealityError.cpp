#include "shared/protocols/tls/RealityError.h"

namespace muvelo {

RealityError::RealityError(Case errorCase, std::string description, std::string text)
    : Error("REALITY: " + description), case_(errorCase), text_(std::move(text)) {}

RealityError RealityError::transportUnsupported(std::string transport) {
    return RealityError(Case::transportUnsupported, "REALITY runs over plain TCP, not " + transport, transport);
}

} // namespace muvelo

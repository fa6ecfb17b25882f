#include "shared/protocols/vless/VisionError.h"

#include <string>

namespace muvelo {

VisionError::VisionError(Case errorCase, const char* text) : Error(std::string("Vision: ") + text), case_(errorCase) {}

VisionError VisionError::ownTLSRequired() {
    return VisionError(Case::ownTLSRequired, "Vision runs over REALITY, or TLS over TCP");
}

} // namespace muvelo

#include "shared/protocols/vless/VLESSError.h"

#include <string>

namespace muvelo {

VLESSError::VLESSError(Case errorCase, const char* text) : Error(std::string("VLESS: ") + text), case_(errorCase) {}

VLESSError VLESSError::userIDMissing() { return VLESSError(Case::userIDMissing, "the proxy has no user ID"); }

VLESSError VLESSError::invalidUserID() {
    return VLESSError(Case::invalidUserID, "the user ID is neither a UUID nor a name of 1 to 30 bytes");
}

} // namespace muvelo

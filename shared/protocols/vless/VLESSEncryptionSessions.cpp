#include "shared/protocols/vless/VLESSEncryptionSessions.h"

namespace muvelo {

std::shared_ptr<VLESSEncryptionSessions> VLESSEncryptionSessions::shared() {
    static const auto* store = new std::shared_ptr<VLESSEncryptionSessions>(std::make_shared<VLESSEncryptionSessions>());
    return *store;
}

} // namespace muvelo

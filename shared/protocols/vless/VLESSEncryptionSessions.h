#pragma once

// The one process-wide store of VLESS encryption sessions (0-RTT tickets), keyed by the session key of
// the layer settings. The ticket operations of the VLESS encryption layer complete it.

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace muvelo {

class VLESSEncryptionSessions {
public:
    struct Session {
        Bytes pfsKey;  // of the full handshake that earned the ticket
        Bytes ticket;
        Date expires;
        friend bool operator==(const Session&, const Session&) = default;
    };

    // Made on first use, never freed.
    static std::shared_ptr<VLESSEncryptionSessions> shared();

    std::mutex lock;
    std::map<std::string, Session> sessions;  // under lock
};

} // namespace muvelo

#pragma once

// A store of VLESS encryption sessions (0-RTT tickets), keyed by the session key of the layer settings.
// It holds at most `capacity` sessions after a store: the expired ones go first, then those that expire
// soonest. Each program's composition makes one and hands it to every layer stack it composes, so that a
// ticket one connection earned serves the next; layers hold it shared, as a connection may outlive its
// owner.

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace muvelo {

class VLESSEncryptionSessions {
public:
    static constexpr std::size_t capacity = 256;

    struct Session {
        Bytes pfsKey;  // of the full handshake that earned the ticket
        Bytes ticket;
        Date expires;
        friend bool operator==(const Session&, const Session&) = default;
    };

    // The caller holds `lock`. Nothing for a session that expires at `now` or earlier; such an entry stays.
    std::optional<Session> session(const std::string& key, Date now) const;
    // Takes `lock` itself; replaces any session of the key.
    void store(Session session, const std::string& key, Date now);
    // The caller holds `lock`. Only when the stored session still has this pfsKey: a newer ticket of
    // another connection survives.
    void forget(const std::string& key, const Bytes& pfsKey);

    std::mutex lock;
    std::map<std::string, Session> sessions;  // under lock
};

} // namespace muvelo

#include "shared/protocols/vless/VLESSEncryptionSessions.h"

#include <algorithm>

namespace muvelo {

std::optional<VLESSEncryptionSessions::Session> VLESSEncryptionSessions::session(const std::string& key,
                                                                                 Date now) const {
    const auto found = sessions.find(key);
    if (found == sessions.end() || !(found->second.expires > now)) return std::nullopt;
    return found->second;
}

void VLESSEncryptionSessions::store(Session session, const std::string& key, Date now) {
    const std::lock_guard guard(lock);
    sessions[key] = std::move(session);
    if (sessions.size() <= capacity) return;
    std::erase_if(sessions, [now](const auto& entry) { return !(entry.second.expires > now); });
    while (sessions.size() > capacity) {
        const auto earliest = std::min_element(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
            return a.second.expires < b.second.expires;
        });
        sessions.erase(earliest);
    }
}

void VLESSEncryptionSessions::forget(const std::string& key, const Bytes& pfsKey) {
    const auto found = sessions.find(key);
    if (found != sessions.end() && found->second.pfsKey == pfsKey) sessions.erase(found);
}

} // namespace muvelo

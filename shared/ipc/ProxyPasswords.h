#pragma once

// The proxies' secrets by proxy id, as the start options of a start by the app carry them. Never stored,
// never printed.

#include "platform/foundation/Bytes.h"
#include "platform/foundation/UUID.h"
#include "shared/ipc/ProxyKeyMaterials.h"
#include "shared/ipc/StartOptions.h"
#include "shared/model/ProxyProfileDTO.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace muvelo {

struct RealityKeys {
    Bytes publicKey;  // 32 bytes
    Bytes shortID;    // 0 to 8 bytes

    friend bool operator==(const RealityKeys&, const RealityKeys&) = default;
};

struct ProxyPasswords {
    std::map<UUID, std::string> byProxyID;
    std::map<UUID, RealityKeys> realityKeysByProxyID;
    std::map<UUID, std::string> shadowTLSPasswordsByProxyID;
    std::map<UUID, std::string> hysteria2ObfuscationPasswordsByProxyID;
    std::map<UUID, std::string> vlessEncryptionByProxyID;
    // Whole XHTTP extra texts whose download settings carry REALITY secrets.
    std::map<UUID, std::string> xhttpExtraByProxyID;
    ProxyKeyMaterials keyMaterials;

    // Absent on a start by the system. A malformed option counts as not given; nothing fails or is logged.
    static ProxyPasswords decodeStartOptions(const std::optional<StartOptions>& options);
    // A dictionary of texts by proxy id (either letter case); any value that is not a text empties the whole
    // map, a key that is no UUID is skipped.
    static std::map<UUID, std::string> decodeTextMap(const StartOptionValue* value);

    // Secret-free copies (same order) and the secrets taken out of them.
    static std::pair<std::vector<ProxyProfileDTO>, ProxyPasswords> splitting(const std::vector<ProxyProfileDTO>& proxies);

    // No secret of any kind; the material store alone does not count.
    bool isEmpty() const;
    // The start options of a start by the app: "proxyPasswords" always, the other keys when they have entries.
    StartOptions startOptions() const;

    friend bool operator==(const ProxyPasswords&, const ProxyPasswords&) = default;
};

// Whether an XHTTP extra text has download settings whose REALITY settings name a public key, password or
// short id.
bool xhttpExtraHoldsRealitySecrets(std::string_view text);

} // namespace muvelo

#pragma once

// What one SSH client session is made with: the login, the host keys it trusts, what it is for, its
// identification's version and its rekey limits.

#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/options/ProxyKeyMaterial.h"
#include "shared/protocols/ssh/SSHAuthentication.h"
#include "shared/protocols/ssh/SSHHostKeyPin.h"
#include "shared/protocols/ssh/SSHTransport.h"

#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct SSHClientConfiguration {
    enum class Purpose { session, fetchHostKey };

    std::string user;
    std::optional<SSHSecretText> password;
    std::optional<ProxyKeyMaterial> privateKey;
    std::vector<SSHHostKeyPin> pinnedHostKeys;
    bool acceptsAnyHostKey = false;
    Purpose purpose = Purpose::session;
    std::string softwareVersion;
    SSHTransport::RekeyLimits rekeyLimits;
    ProxyCodecEnvironment environment;
};

} // namespace muvelo

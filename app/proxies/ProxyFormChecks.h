#pragma once

// The sheet's two checks before a save, over the TLS preflight and the save-time host-key check it is
// handed: the edited proxy is read back from its stored record, and the host-key check's answer is
// put the way the sheet's state takes it.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "app/proxies/ProxyFormState.h"
#include "app/proxies/SSHHostKeyCheck.h"

#include <optional>

namespace muvelo {

class ProxyFormChecks {
public:
    ProxyFormChecks(TLSPreflight& preflight, SaveHostKeyCheck& hostKeys) : preflight_(preflight), hostKeys_(hostKeys) {}

    asio::awaitable<std::optional<TLSPreflightFailure>> tlsPreflight(ProxyDraft draft, std::optional<ProxyServerProfile> edited);
    asio::awaitable<ProxyFormHostKeyCheck> hostKeyCheck(ProxyDraft draft, std::optional<ProxyServerProfile> edited);

    // What the sheet makes of a host-key check's answer.
    static ProxyFormHostKeyCheck formCheck(const SSHHostKeyCheck& check);

private:
    TLSPreflight& preflight_;
    SaveHostKeyCheck& hostKeys_;
};

} // namespace muvelo

#pragma once

// The SSH host-key check the proxy editor awaits after the TLS preflight and before it saves: for an
// SSH proxy reached directly, the server's key is fetched when it is to be confirmed (no pins) or
// verified (pins, and a new or changed endpoint). Never through a front proxy: the front-proxy check
// asks for a pinned key or "Don't Verify Host Key" there instead. Main actor; keeps nothing.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "app/entities/ProxyDraft.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/proxies/editing/TLSPreflight.h"
#include "app/proxies/hostkeys/SSHHostKeyFetch.h"
#include "app/testing/LatencyFailure.h"
#include "shared/protocols/ssh/SSHHostKeyPin.h"

#include <exception>
#include <optional>
#include <variant>
#include <vector>

namespace muvelo {

struct SSHHostKeyCheck {
    // No pins: the user is to confirm the key the server showed.
    struct Confirm {
        SSHPublicKey key;
        friend bool operator==(const Confirm&, const Confirm&) = default;
    };
    // The server showed a key that matches none of the pins.
    struct Mismatch {
        SSHHostKeyMismatch mismatch;
        friend bool operator==(const Mismatch&, const Mismatch&) = default;
    };
    // No pins and the fetch failed.
    struct Unavailable {
        LatencyFailure failure;
        friend bool operator==(const Unavailable&, const Unavailable&) = default;
    };
    // Nothing to ask; the save goes on.
    struct Passed {
        friend bool operator==(const Passed&, const Passed&) = default;
    };
    std::variant<Confirm, Mismatch, Unavailable, Passed> value = Passed{};

    // A fetch's result (its key, or the error it threw) against the pins of the endpoint being saved.
    static SSHHostKeyCheck from(const std::variant<SSHPublicKey, std::exception_ptr>& result, const std::vector<SSHHostKeyPin>& pins);

    friend bool operator==(const SSHHostKeyCheck&, const SSHHostKeyCheck&) = default;
};

// The stored proxy being edited as both checks before a save take it: its id and its draft.
EditedProxy editedProxy(const ProxyServerProfile& profile);

class SaveHostKeyCheck {
public:
    explicit SaveHostKeyCheck(SSHHostKeyFetcher& fetcher) : fetcher_(fetcher) {}
    // `edited`: the proxy being edited, none for a new one. Never throws.
    asio::awaitable<SSHHostKeyCheck> run(ProxyDraft draft, std::optional<EditedProxy> edited);

private:
    SSHHostKeyFetcher& fetcher_;
};

} // namespace muvelo

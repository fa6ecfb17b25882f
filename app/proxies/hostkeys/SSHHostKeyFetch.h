#pragma once

// The app's own look at an SSH server's host key: it dials the server itself (never through a front
// proxy or the extension) and runs the SSH exchange only until the server has shown its key; nobody
// logs in. The exchange races a deadline on the clock the fetcher is given, and the connection is
// closed on every way out.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/foundation/UUID.h"
#include "platform/runtime/Clock.h"
#include "shared/protocols/ssh/SSHPublicKey.h"
#include "shared/transport/ProxyTransportEndpoint.h"

#include <exception>
#include <optional>
#include <string>

namespace muvelo {

// The time both callers give a fetch: the SSH section's button and the check before a save.
inline constexpr double sshHostKeyFetchTimeout = 10;

class SSHHostKeyFetcher {
public:
    virtual ~SSHHostKeyFetcher() = default;
    // The server's host key. With pinned keys in the endpoint, a key that matches none throws the SSH
    // host-key mismatch; a server silent past `timeout` seconds throws "the SSH handshake" timed out.
    virtual asio::awaitable<SSHPublicKey> fetchSSHHostKey(ProxyTransportEndpoint endpoint, double timeout) = 0;
};

class LiveSSHHostKeyFetcher final : public SSHHostKeyFetcher {
public:
    explicit LiveSSHHostKeyFetcher(platform::runtime::Clock& clock = platform::runtime::Clock::system()) : clock_(clock) {}
    asio::awaitable<SSHPublicKey> fetchSSHHostKey(ProxyTransportEndpoint endpoint, double timeout) override;

private:
    platform::runtime::Clock& clock_;
};

// Whether saving `endpoint` needs the server's key: only an SSH endpoint with SSH options; without
// pins when "Don't Verify Host Key" is off, with pins when the proxy is new (`stored` none) or its
// endpoint changed.
bool needsSSHHostKeyCheck(const std::optional<ProxyTransportEndpoint>& stored, const ProxyTransportEndpoint& endpoint);

// The key the server presented when it matched none of the pins.
struct SSHHostKeyMismatch {
    std::string type;
    std::string fingerprint;
    // The mismatch a fetch error carries; none for every other error.
    static std::optional<SSHHostKeyMismatch> from(const std::exception_ptr& error);
    friend bool operator==(const SSHHostKeyMismatch&, const SSHHostKeyMismatch&) = default;
};

// A fetched key shown for confirmation; every fetch has its own id, so the same key fetched twice is
// asked about twice.
struct FetchedHostKey {
    UUID id;
    SSHPublicKey key;
    friend bool operator==(const FetchedHostKey& a, const FetchedHostKey& b) {
        return a.id == b.id && a.key.kind == b.key.kind && a.key.blob == b.key.blob && a.key.keyBytes == b.key.keyBytes;
    }
};

} // namespace muvelo

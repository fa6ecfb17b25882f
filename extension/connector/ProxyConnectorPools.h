#pragma once

// The session pools the connector's openings share: AnyTLS sessions, HTTP/2 sessions and SSH connections,
// each opened through the connector's own opener of its kind, and the VLESS encryption sessions (0-RTT
// tickets) their layer stacks keep. The composition owns one set (the graph's, or the graphless parts')
// and hands it to every opening; tests make their own. Openings, and the front hops they dial, reach the
// pools only through the set they were handed, so it must outlive them; the HTTP/2 and SSH pools are held
// shared, since work on their sessions keeps its pool alive, and so are the VLESS sessions, which the
// layers of a connection hold.

#include "extension/connector/AnyTLSSessionPool.h"
#include "extension/connector/SSHSessionPool.h"
#include "shared/protocols/http2/HTTP2SessionPool.h"
#include "shared/protocols/ssh/SSHConnection.h"
#include "shared/protocols/vless/VLESSEncryptionSessions.h"

#include <memory>

namespace muvelo {

class ProxyConnectorPools {
public:
    using SSHPool = SSHSessionPool<SSHConnection>;

    // Pools over the connector's openers, logging at info level in "proxy".
    ProxyConnectorPools();
    ProxyConnectorPools(const ProxyConnectorPools&) = delete;
    ProxyConnectorPools& operator=(const ProxyConnectorPools&) = delete;

    AnyTLSSessionPool& anyTLS() { return anyTLS_; }
    HTTP2SessionPool& http2() { return *http2_; }
    SSHPool& ssh() { return *ssh_; }
    const std::shared_ptr<VLESSEncryptionSessions>& vlessSessions() const { return vlessSessions_; }

private:
    AnyTLSSessionPool anyTLS_;
    std::shared_ptr<HTTP2SessionPool> http2_;
    std::shared_ptr<SSHPool> ssh_;
    std::shared_ptr<VLESSEncryptionSessions> vlessSessions_;
};

} // namespace muvelo

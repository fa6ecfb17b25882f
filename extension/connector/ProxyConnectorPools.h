#pragma once

// The session pools the connector's openings share: AnyTLS sessions, HTTP/2 sessions, SSH connections and
// the Hysteria2, TUIC and HTTP/3 carriers, each opened through the connector's own opener of its kind, and
// the VLESS encryption sessions (0-RTT tickets) their layer stacks keep. The composition owns one set (the
// graph's, or the graphless parts') and hands it to every opening; tests make their own. Openings, and the
// front hops they dial, reach the pools only through the set they were handed, so it must outlive them;
// the HTTP/2, SSH and QUIC pools are held shared, since work on their sessions keeps its pool alive, and
// so are the VLESS sessions, which the layers of a connection hold. The QUIC carriers of one set end on
// the network moves of one watcher. The client identities of the set's openings (its pools' openers, and
// the layers and connections the openings handed this set build) are built once per key material in the
// set's one cache, held shared by the layers and connections that build through it.

#include "extension/connector/AnyTLSSessionPool.h"
#include "extension/connector/QUICProxyPools.h"
#include "extension/connector/SSHSessionPool.h"
#include "shared/protocols/http2/HTTP2SessionPool.h"
#include "shared/protocols/ssh/SSHConnection.h"
#include "shared/protocols/vless/VLESSEncryptionSessions.h"
#include "shared/transport/TLSPeerVerification.h"

#include <memory>

namespace muvelo {

class ProxyConnectorPools {
public:
    using SSHPool = SSHSessionPool<SSHConnection>;
    using Hysteria2Pool = QUICProxyPools::Hysteria2Pool;
    using TUICPool = QUICProxyPools::TUICPool;
    using HTTP3Pool = QUICProxyPools::HTTP3Pool;

    // Pools over the connector's openers, logging at info level in "proxy".
    ProxyConnectorPools();
    ProxyConnectorPools(const ProxyConnectorPools&) = delete;
    ProxyConnectorPools& operator=(const ProxyConnectorPools&) = delete;

    AnyTLSSessionPool& anyTLS() { return anyTLS_; }
    HTTP2SessionPool& http2() { return *http2_; }
    SSHPool& ssh() { return *ssh_; }
    Hysteria2Pool& hysteria2() { return *hysteria2_; }
    TUICPool& tuic() { return *tuic_; }
    HTTP3Pool& http3() { return *http3_; }
    const std::shared_ptr<VLESSEncryptionSessions>& vlessSessions() const { return vlessSessions_; }
    const std::shared_ptr<TLSClientIdentityCache>& tlsIdentities() const { return tlsIdentities_; }

private:
    // Before the pools, whose openers hand it to every connection they open.
    std::shared_ptr<TLSClientIdentityCache> tlsIdentities_;
    AnyTLSSessionPool anyTLS_;
    std::shared_ptr<HTTP2SessionPool> http2_;
    std::shared_ptr<SSHPool> ssh_;
    // Before the QUIC pools, whose openers hand it to every connection.
    std::shared_ptr<NetworkMoveWatcher> networkMoves_;
    std::shared_ptr<Hysteria2Pool> hysteria2_;
    std::shared_ptr<TUICPool> tuic_;
    std::shared_ptr<HTTP3Pool> http3_;
    std::shared_ptr<VLESSEncryptionSessions> vlessSessions_;
};

} // namespace muvelo

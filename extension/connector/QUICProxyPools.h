#pragma once

// The three process-wide QUIC carrier pools, one per kind, made on first use and never freed. Each opens
// its carriers through its kind's opener; until the QUIC-based protocols exist, every opening fails with
// the connector's error that this build cannot open the proxy's kind.

#include "extension/connector/QUICProxyPool.h"
#include "shared/protocols/quic/PooledQUICConnection.h"

namespace muvelo::QUICProxyPools {

using Pool = QUICProxyPool<PooledQUICConnection>;

Pool& hysteria2();  // "Hysteria2"
Pool& tuic();       // "TUIC"
Pool& http3();      // "HTTP/3": HTTP/3 CONNECT, MASQUE and XHTTP over HTTP/3

} // namespace muvelo::QUICProxyPools

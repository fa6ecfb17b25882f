#pragma once

// The three process-wide QUIC carrier pools, one per kind, made on first use and never freed. Each opens
// its carriers through its kind's opener. The HTTP/3 pool holds HTTP/3 proxy connections (HTTP/3 CONNECT,
// MASQUE and XHTTP over HTTP/3); until the Hysteria2 and TUIC clients exist, their pools' openings fail
// with the connector's error that this build cannot open the proxy's kind.

#include "extension/connector/QUICProxyPool.h"
#include "shared/protocols/quic/PooledQUICConnection.h"
#include "shared/transport/HTTP3ProxyConnection.h"

namespace muvelo::QUICProxyPools {

using Pool = QUICProxyPool<PooledQUICConnection>;
using HTTP3Pool = QUICProxyPool<HTTP3ProxyConnection>;

Pool& hysteria2();   // "Hysteria2"
Pool& tuic();        // "TUIC"
HTTP3Pool& http3();  // "HTTP/3"

} // namespace muvelo::QUICProxyPools

#pragma once

// The three process-wide QUIC carrier pools, one per kind, made on first use and never freed. Each opens
// its carriers through its kind's opener. The HTTP/3 pool holds HTTP/3 proxy connections (HTTP/3 CONNECT,
// MASQUE and XHTTP over HTTP/3).

#include "extension/connector/QUICProxyPool.h"
#include "shared/transport/HTTP3ProxyConnection.h"
#include "shared/transport/Hysteria2Connection.h"
#include "shared/transport/TUICConnection.h"

namespace muvelo::QUICProxyPools {

using Hysteria2Pool = QUICProxyPool<Hysteria2Connection>;
using TUICPool = QUICProxyPool<TUICConnection>;
using HTTP3Pool = QUICProxyPool<HTTP3ProxyConnection>;

Hysteria2Pool& hysteria2();  // "Hysteria2"
TUICPool& tuic();            // "TUIC"
HTTP3Pool& http3();          // "HTTP/3"

} // namespace muvelo::QUICProxyPools

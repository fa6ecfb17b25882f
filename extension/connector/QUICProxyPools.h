#pragma once

// The three kinds of QUIC carrier pool the connector's set holds (`ProxyConnectorPools`), one per kind,
// each opening its carriers through its kind's opener. The HTTP/3 pool holds HTTP/3 proxy connections
// (HTTP/3 CONNECT, MASQUE and XHTTP over HTTP/3).

#include "extension/connector/QUICProxyPool.h"
#include "shared/transport/HTTP3ProxyConnection.h"
#include "shared/transport/Hysteria2Connection.h"
#include "shared/transport/TUICConnection.h"

namespace muvelo::QUICProxyPools {

using Hysteria2Pool = QUICProxyPool<Hysteria2Connection>;  // "Hysteria2"
using TUICPool = QUICProxyPool<TUICConnection>;            // "TUIC"
using HTTP3Pool = QUICProxyPool<HTTP3ProxyConnection>;     // "HTTP/3"

} // namespace muvelo::QUICProxyPools

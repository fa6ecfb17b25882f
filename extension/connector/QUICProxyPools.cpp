#include "extension/connector/QUICProxyPools.h"

#include "extension/connector/ProxyConnectorHTTP3.h"
#include "extension/connector/ProxyConnectorHysteria2.h"
#include "extension/connector/ProxyConnectorTUIC.h"
#include "shared/logging/PubLog.h"
#include "shared/traffic/NetworkMoveWatcher.h"

#include <memory>
#include <string>

namespace muvelo::QUICProxyPools {

namespace {

template <class Pool>
Pool& sharedPool(std::string name, typename Pool::Opener open) {
    // Never freed: connections may still end on their queues while the process exits.
    static std::shared_ptr<Pool>* const pool = new std::shared_ptr<Pool>(
        std::make_shared<Pool>(std::move(name), std::move(open), [](std::string line) { PubLog::proxy().info(line); }));
    return **pool;
}

// The one watcher of network moves that every pooled QUIC connection is handed; never freed, like the pools.
const std::shared_ptr<NetworkMoveWatcher>& networkMoves() {
    static auto* const watcher = new std::shared_ptr<NetworkMoveWatcher>(PathMoveWatcher::make());
    return *watcher;
}

} // namespace

Hysteria2Pool& hysteria2() {
    return sharedPool<Hysteria2Pool>("Hysteria2", [](ProxyProfileDTO profile, double timeout) {
        return openHysteria2Connection(std::move(profile), timeout, networkMoves());
    });
}

TUICPool& tuic() {
    return sharedPool<TUICPool>("TUIC", [](ProxyProfileDTO profile, double timeout) {
        return openTUICConnection(std::move(profile), timeout, networkMoves());
    });
}

HTTP3Pool& http3() {
    return sharedPool<HTTP3Pool>("HTTP/3", [](ProxyProfileDTO profile, double timeout) {
        return openHTTP3Connection(std::move(profile), timeout, networkMoves());
    });
}

} // namespace muvelo::QUICProxyPools

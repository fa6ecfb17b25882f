#include "extension/connector/QUICProxyPools.h"

#include "extension/connector/ProxyConnectorHTTP3.h"
#include "extension/connector/ProxyConnectorHysteria2.h"
#include "extension/connector/ProxyConnectorTUIC.h"
#include "shared/logging/PubLog.h"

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

} // namespace

Hysteria2Pool& hysteria2() { return sharedPool<Hysteria2Pool>("Hysteria2", &openHysteria2Connection); }

TUICPool& tuic() { return sharedPool<TUICPool>("TUIC", &openTUICConnection); }

HTTP3Pool& http3() { return sharedPool<HTTP3Pool>("HTTP/3", &openHTTP3Connection); }

} // namespace muvelo::QUICProxyPools

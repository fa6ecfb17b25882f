#include "extension/connector/QUICProxyPools.h"

#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorHTTP3.h"
#include "shared/logging/PubLog.h"

#include <memory>
#include <string>

namespace muvelo::QUICProxyPools {

namespace {

std::shared_ptr<Pool> quicPoolNamed(std::string name) {
    auto open = [](ProxyProfileDTO profile, double) -> asio::awaitable<std::shared_ptr<PooledQUICConnection>> {
        throw ProxyConnectorError::kindUnavailable(profile.type);
        co_return nullptr;
    };
    return std::make_shared<Pool>(std::move(name), open, [](std::string line) { PubLog::proxy().info(line); });
}

} // namespace

Pool& hysteria2() {
    static std::shared_ptr<Pool>* const pool = new std::shared_ptr<Pool>(quicPoolNamed("Hysteria2"));
    return **pool;
}

Pool& tuic() {
    static std::shared_ptr<Pool>* const pool = new std::shared_ptr<Pool>(quicPoolNamed("TUIC"));
    return **pool;
}

HTTP3Pool& http3() {
    static std::shared_ptr<HTTP3Pool>* const pool = new std::shared_ptr<HTTP3Pool>(std::make_shared<HTTP3Pool>(
        "HTTP/3", &openHTTP3Connection, [](std::string line) { PubLog::proxy().info(line); }));
    return **pool;
}

} // namespace muvelo::QUICProxyPools

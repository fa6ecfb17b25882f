#include "extension/connector/QUICProxyPools.h"

#include "extension/connector/ProxyConnector.h"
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

Pool& http3() {
    static std::shared_ptr<Pool>* const pool = new std::shared_ptr<Pool>(quicPoolNamed("HTTP/3"));
    return **pool;
}

} // namespace muvelo::QUICProxyPools

#include "extension/connector/SSHSessionPoolShared.h"

#include "extension/connector/ProxyConnector.h"
#include "shared/logging/PubLog.h"

#include <memory>
#include <string>

namespace muvelo {

SSHSessionPool<SSHConnection>& sharedSSHSessionPool() {
    using Pool = SSHSessionPool<SSHConnection>;
    static std::shared_ptr<Pool>* const pool = [] {
        auto open = [](Pool::Opening) -> asio::awaitable<std::shared_ptr<SSHConnection>> {
            throw ProxyConnectorError::kindUnavailable(ProxyType::ssh);
            co_return nullptr;
        };
        return new std::shared_ptr<Pool>(std::make_shared<Pool>(open, [](std::string line) { PubLog::proxy().info(line); }));
    }();
    return **pool;
}

} // namespace muvelo

#include "extension/connector/ProxyConnectorPools.h"

#include "extension/connector/ProxyConnectorHTTP2.h"
#include "extension/connector/ProxyConnectorSSH.h"

#include <utility>

namespace muvelo {

ProxyConnectorPools::ProxyConnectorPools()
    : anyTLS_(AnyTLSSessionPool::proxyLog()),
      http2_(std::make_shared<HTTP2SessionPool>(&openHTTP2Session, AnyTLSSessionPool::proxyLog())),
      ssh_(std::make_shared<SSHPool>(
          [](SSHPool::Opening opening) -> asio::awaitable<std::shared_ptr<SSHConnection>> {
              auto call = openSSHConnection(std::move(opening));
              co_return co_await std::move(call);
          },
          AnyTLSSessionPool::proxyLog())),
      vlessSessions_(std::make_shared<VLESSEncryptionSessions>()) {}

} // namespace muvelo

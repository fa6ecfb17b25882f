#include "extension/connector/ProxyConnectorPools.h"

#include "extension/connector/ProxyConnectorHTTP2.h"
#include "extension/connector/ProxyConnectorHTTP3.h"
#include "extension/connector/ProxyConnectorHysteria2.h"
#include "extension/connector/ProxyConnectorSSH.h"
#include "extension/connector/ProxyConnectorTUIC.h"
#include "shared/logging/PubLog.h"
#include "shared/traffic/NetworkMoveWatcher.h"

#include <utility>

namespace muvelo {

namespace {

template <class Pool>
std::shared_ptr<Pool> quicPool(std::string name, typename Pool::Opener open) {
    return std::make_shared<Pool>(std::move(name), std::move(open), [](std::string line) { PubLog::proxy().info(line); });
}

} // namespace

ProxyConnectorPools::ProxyConnectorPools()
    : tlsIdentities_(std::make_shared<TLSClientIdentityCache>()),
      anyTLS_(tlsIdentities_, AnyTLSSessionPool::proxyLog()),
      http2_(std::make_shared<HTTP2SessionPool>(
          [identities = tlsIdentities_](ProxyProfileDTO profile, double timeout, FrontProxyDialer front) {
              return openHTTP2Session(std::move(profile), timeout, std::move(front), identities);
          },
          AnyTLSSessionPool::proxyLog())),
      ssh_(std::make_shared<SSHPool>(
          // Not a coroutine: the opening's frame holds its own copy of the cache.
          [identities = tlsIdentities_](SSHPool::Opening opening) {
              return openSSHConnection(std::move(opening), identities);
          },
          AnyTLSSessionPool::proxyLog())),
      networkMoves_(PathMoveWatcher::make()),
      hysteria2_(quicPool<Hysteria2Pool>("Hysteria2",
                                         [moves = networkMoves_, identities = tlsIdentities_](
                                             ProxyProfileDTO profile, double timeout) {
                                             return openHysteria2Connection(std::move(profile), timeout, moves,
                                                                            identities);
                                         })),
      tuic_(quicPool<TUICPool>("TUIC",
                               [moves = networkMoves_, identities = tlsIdentities_](ProxyProfileDTO profile,
                                                                                    double timeout) {
                                   return openTUICConnection(std::move(profile), timeout, moves, identities);
                               })),
      http3_(quicPool<HTTP3Pool>("HTTP/3",
                                 [moves = networkMoves_, identities = tlsIdentities_](ProxyProfileDTO profile,
                                                                                      double timeout) {
                                     return openHTTP3Connection(std::move(profile), timeout, moves, identities);
                                 })),
      vlessSessions_(std::make_shared<VLESSEncryptionSessions>()) {}

} // namespace muvelo

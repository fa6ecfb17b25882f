#include "app/proxies/editing/LiveTLSPreflightChecks.h"

#include "app/extension/IPCClient.h"
#include "shared/ipc/IPCError.h"
#include "shared/transport/ProxyTransportConnection.h"

#include <exception>

namespace muvelo {

asio::awaitable<ProxyTestOutcome> IPCExtensionProxyTests::testProxy(ProxyTestRequest request) {
    co_return co_await client_.testProxy(std::move(request));
}

asio::awaitable<void> LiveTLSPreflightChecks::validateTransport(ProxyTransportEndpoint endpoint) {
    // Straight from the app: no front dialer, the front-proxy case goes to the extension.
    co_await ProxyTransportConnection::checkHandshake(std::move(endpoint), timeout_, {}, identities_);
}

asio::awaitable<bool> LiveTLSPreflightChecks::checkTransportThroughFrontProxy(ProxyTransportEndpoint endpoint, UUID id,
                                                                               std::string name) {
    ProxyTestRequest request{preflightProfile(endpoint, id, std::move(name)), ProxyTestRequest::Check::transport(), timeout_};
    std::optional<ProxyTestOutcome> outcome;
    try {
        outcome = co_await extension_.testProxy(std::move(request));
    } catch (const IPCError&) {
        // The check did not run: a proxy that could not be tried is not held back.
        co_return false;
    }
    co_return frontProxyCheckAnswer(*outcome);
}

} // namespace muvelo

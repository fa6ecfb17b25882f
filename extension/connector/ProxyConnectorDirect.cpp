#include "extension/connector/ProxyConnector.h"

#include "platform/runtime/SerialQueue.h"
#include "shared/logging/PubLog.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/transport/RelayAssociations.h"

namespace muvelo {

namespace net = platform::net;

std::shared_ptr<net::Connection> ProxyConnector::makeTCPConnection(const std::string& host, uint16_t port,
                                                                  std::optional<net::Interface> requiredInterface) {
    net::Parameters parameters = net::Parameters::tcp();
    parameters.noDelay = true;
    parameters.preferNoProxies = true;
    parameters.privacyContext = RelayAssociations::shared().next();
    parameters.allowLocalEndpointReuse = true;
    parameters.requiredInterface = std::move(requiredInterface);
    return net::Connection::make(net::Endpoint::hostPort(host, port), std::move(parameters));
}

void ProxyConnector::reportInterfaceBinding(const net::Connection& connection, const ProxyProfileDTO& profile) {
    if (!profile.outboundInterface) return;
    // Through a front proxy the connection leads to the relay towards it, not out of this interface.
    if (profile.front && std::holds_alternative<ProxyFront::Proxy>(profile.front->value())) return;
    const PubLog& log = PubLog::proxy();
    const std::optional<net::Interface>& bound = connection.parameters().requiredInterface;
    if (!bound) {
        if (log.isEnabled(LogLevel::info))
            log.info("Proxy \"" + profile.name + "\": " + profile.outboundInterface->name +
                     " is not available \u2014 connected through the default interface");
        return;
    }
    if (log.isEnabled(LogLevel::debug)) log.debug("Proxy \"" + profile.name + "\": connected through " + bound->name);
}

asio::awaitable<void> ProxyConnector::waitUntilReady(std::shared_ptr<net::Connection> connection,
                                                     std::optional<std::string> interfaceName,
                                                     bool toleratesNetworkDown, double timeout,
                                                     platform::runtime::Clock& clock) {
    platform::runtime::SerialQueue queue("com.ravik.Muvelo.connection-readiness",
                                         platform::runtime::Executor::shared().executor(), clock);
    std::function<std::exception_ptr(std::optional<net::NWError>)> onDeadline =
        [interfaceName](std::optional<net::NWError> last) { return deadlineFailure(last, interfaceName); };
    std::function<std::exception_ptr()> onCancel = [] { return cancellationFailure(); };
    auto settle = [interfaceName, toleratesNetworkDown](const net::ConnectionState& state) {
        return settleState(state, interfaceName, toleratesNetworkDown);
    };
    co_await ConnectionReadiness::wait<net::NWError>(std::move(connection), queue, platform::runtime::Seconds(timeout),
                                                     std::move(onDeadline), std::move(onCancel), std::move(settle));
}

} // namespace muvelo

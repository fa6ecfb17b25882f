#include "extension/tcp/DirectUpstream.h"

#include "extension/connector/ProxyConnector.h"
#include "platform/net/ConnectionAwait.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/runtime/ConnectionReadiness.h"

namespace muvelo {

std::shared_ptr<platform::net::Connection> makeDirectTCPConnection(const std::string& host, std::uint16_t port,
                                                                  const std::optional<platform::net::Interface>& requiredInterface) {
    auto parameters = platform::net::Parameters::tcp();
    parameters.noDelay = true;
    parameters.preferNoProxies = true;
    parameters.allowLocalEndpointReuse = true;
    parameters.requiredInterface = requiredInterface;
    return platform::net::Connection::make(platform::net::Endpoint::hostPort(host, port), std::move(parameters));
}

asio::awaitable<void> waitForDirectUpstream(std::shared_ptr<platform::net::Connection> connection,
                                            platform::runtime::Seconds timeout,
                                            std::optional<std::string> interfaceName, bool interfaceWasOnPath,
                                            platform::runtime::Clock& clock) {
    // The queue given here stays the connection's for its whole life. On the system clock it is the
    // queue of the connection's own thread: no strand of its own per relayed flow, and the relay's
    // completions are made there without a hand-off. Another clock keeps a queue that runs on it.
    const char* label = "com.ravik.Muvelo.direct-upstream";
    platform::runtime::SerialQueue queue =
        &clock == &platform::runtime::Clock::system()
            ? connection->makeSameThreadQueue(label)
            : platform::runtime::SerialQueue(label, platform::runtime::Executor::shared().executor(), clock);
    std::function<std::exception_ptr(std::optional<platform::net::NWError>)> onDeadline =
        [interfaceName](std::optional<platform::net::NWError> last) {
            return ProxyConnector::deadlineFailure(last, interfaceName);
        };
    std::function<std::exception_ptr()> onCancel = [] { return ProxyConnector::cancellationFailure(); };
    auto settle = [interfaceName, interfaceWasOnPath](const platform::net::ConnectionState& state) {
        return ProxyConnector::settleState(state, interfaceName, interfaceWasOnPath);
    };
    co_await ConnectionReadiness::wait<platform::net::NWError>(std::move(connection), queue, timeout,
                                                               std::move(onDeadline), std::move(onCancel),
                                                               std::move(settle));
}

asio::awaitable<void> sendUpstreamPrefix(std::shared_ptr<platform::net::Connection> connection, Bytes bytes) {
    co_await platform::net::sendContent(*connection, std::move(bytes), platform::net::ContentContext::defaultMessage,
                                        true);
}

} // namespace muvelo

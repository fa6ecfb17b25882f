#include "app/reachability/ProxyProber.h"
#include "shared/transport/HTTPProxyClient.h"

namespace muvelo::httpprobe {

asio::awaitable<ProxyProbeResult> probe(ProbeCall call, std::shared_ptr<platform::net::Connection> connection) {
    const ProxyProber& prober = call.prober;
    const ProxyProbeTarget& target = call.target;
    const bool credentials = target.username.has_value() && target.password.has_value();
    Bytes request = HTTPProxyClient::makeConnectRequest(prober.endpoints().egressHost, prober.endpoints().egressPort,
                                                        target.username, target.password);
    std::exception_ptr failure;
    Bytes afterHead;
    try {
        co_await HTTPProxyClient::send(std::move(request), connection, prober.ioTimeout());
        HTTPProxyClient::ResponseHead reply = co_await HTTPProxyClient::readResponseHead(connection, prober.ioTimeout());
        HTTPProxyClient::checkConnectStatus(reply.head, credentials);
        afterHead = std::move(reply.rest);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        connection->cancel();
        co_return call.makeResult.upToHandshake(ProbeStep::ok(), ProxyProber::handshakeFailureStep(failure, target));
    }
    ProbeStep handshake = co_await prober.checkEgress(connection, std::move(afterHead), target);
    connection->cancel();
    co_return call.makeResult(ProbeStep::ok(), std::move(handshake), ProbeStep::na("HTTP proxy"),
                              ProbeStep::na("HTTP proxy"), ProbeStep::na("HTTP proxy"));
}

} // namespace muvelo::httpprobe

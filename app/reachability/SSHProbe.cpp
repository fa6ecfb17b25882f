#include "app/reachability/SessionKindProbes.h"
#include "app/reachability/SSHProxySession.h"

#include "shared/protocols/ssh/SSHClientSession.h"
#include "shared/protocols/ssh/SSHConnection.h"
#include "shared/protocols/ssh/SSHError.h"
#include "shared/transport/SSHChannelStream.h"

namespace muvelo::sshprobe {

namespace net = platform::net;

namespace {

bool closedBeforeIdentification(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SSHError& e) {
        return std::holds_alternative<SSHError::ClosedBeforeIdentification>(e.value());
    } catch (...) {
    }
    return false;
}

bool isSSHError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SSHError&) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace

asio::awaitable<ProxyProbeResult> probe(ProbeCall call) {
    const ProxyProber& prober = call.prober;
    const ProxyProbeTarget& target = call.target;
    const ProbeResultMaker& make = call.makeResult;
    if (target.storedPasswordUnreadable) co_return make.upToHandshake(ProbeStep::skipped(), ProbeStep::passwordUnreadable());

    // A key that cannot be used fails here, before any dial: the server was never contacted, so the
    // transport row says nothing about it.
    std::unique_ptr<SSHClientSession> session;
    std::exception_ptr failure;
    try {
        session = std::make_unique<SSHClientSession>(sshsession::configuration(target.ssh, target.username, target.password));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return make.upToHandshake(ProbeStep::skipped(), ProbeStep::failed(ProxyProber::protocolFailureText(failure)));

    const double timeout = prober.ioTimeout();
    std::shared_ptr<SSHConnection> connection;
    try {
        std::shared_ptr<net::Connection> transport =
            co_await prober.dialer().open(target.transportEndpoint(), {}, nullptr, timeout);
        connection = sshsession::connection(std::move(transport), std::move(session));
        co_await sshsession::handshake(connection, timeout, prober.clock());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (closedBeforeIdentification(failure))
            co_return make.upToHandshake(ProbeStep::failed(ProxyProber::protocolFailureText(failure)), ProbeStep::skipped());
        if (isSSHError(failure))
            co_return make.upToHandshake(ProbeStep::ok(), ProbeStep::failed(ProxyProber::protocolFailureText(failure)));
        co_return make.upToHandshake(ProxyProber::stepForFailure(failure), ProbeStep::skipped());
    }

    auto rows = [&make](ProbeStep tcpConnect) {
        return make(ProbeStep::ok(), ProbeStep::ok(), std::move(tcpConnect), ProbeStep::na("SSH"),
                    ProbeStep::na("SSH carries no UDP"));
    };
    if (!connection->reserveChannel()) {
        connection->close();
        co_return rows(ProbeStep::failed("no channel could be opened"));
    }
    std::shared_ptr<net::Connection> channel;
    try {
        channel = co_await openSSHStream(connection, prober.endpoints().egressHost, prober.endpoints().egressPort,
                                         std::make_shared<ProxyLayerRecord>(), timeout);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        connection->close();
        co_return rows(ProbeStep::failed(ProxyProber::protocolFailureText(failure)));
    }
    ProbeStep egress = co_await prober.checkEgress(channel, {}, target);
    channel->cancel();
    connection->close();
    co_return rows(std::move(egress));
}

} // namespace muvelo::sshprobe

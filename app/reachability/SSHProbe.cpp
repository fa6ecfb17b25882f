#include "app/reachability/SessionKindProbes.h"

#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/protocols/ssh/SSHClientConfiguration.h"
#include "shared/protocols/ssh/SSHClientSession.h"
#include "shared/protocols/ssh/SSHConnection.h"
#include "shared/protocols/ssh/SSHError.h"
#include "shared/protocols/ssh/SSHHostKeyPin.h"
#include "shared/runtime/QUICAwait.h"
#include "shared/transport/SSHChannelStream.h"

namespace muvelo::sshprobe {

namespace net = platform::net;

namespace {

SSHClientConfiguration sshProbeConfiguration(const ProxyProbeTarget& target) {
    const SSHOptions options = target.ssh.value_or(SSHOptions{});
    SSHClientConfiguration configuration;
    configuration.user = target.username.value_or("");
    if (target.password && !target.password->empty()) configuration.password = SSHSecretText{*target.password};
    configuration.privateKey = options.privateKey;
    configuration.pinnedHostKeys = SSHHostKeyPin::parseList(options.hostKeys);
    configuration.acceptsAnyHostKey = options.acceptsAnyHostKey;
    configuration.purpose = SSHClientConfiguration::Purpose::session;
    configuration.softwareVersion = ProxyProber::appVersion();
    configuration.rekeyLimits.bytes = 1'073'741'824;
    configuration.rekeyLimits.interval = 3600;
    configuration.environment = ProxyCodecEnvironment::system();
    return configuration;
}

SSHConnection::Tuning sshProbeTuning() {
    SSHConnection::Tuning tuning = SSHConnection::defaultTuning();
    tuning.channels.initialWindow = 2'097'152;
    tuning.channels.maximumPacket = 32'768;
    tuning.channels.lingerAfterEOF = 60;
    tuning.maxChannels = 32;
    tuning.keepaliveInterval = 30;
    tuning.missedKeepalives = 3;
    return tuning;
}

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
        session = std::make_unique<SSHClientSession>(sshProbeConfiguration(target));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return make.upToHandshake(ProbeStep::skipped(), ProbeStep::failed(ProxyProber::protocolFailureText(failure)));

    const double timeout = prober.ioTimeout();
    std::shared_ptr<SSHConnection> connection;
    try {
        std::shared_ptr<net::Connection> transport =
            co_await prober.dialer().open(target.transportEndpoint(), {}, nullptr, timeout);
        connection = std::make_shared<SSHConnection>(1, transport,
                                                     transport->makeSameThreadQueue("com.ravik.Muvelo.ssh.connection"),
                                                     std::move(session), ProxyCodecEnvironment::system(),
                                                     [](std::string) {}, sshProbeTuning());
        std::function<std::exception_ptr()> timedOut = [timeout] {
            return std::make_exception_ptr(SSHConnection::handshakeTimeoutError(timeout));
        };
        std::function<void()> onAbandon = [connection] { connection->close(); };
        std::function<void(QUICAwait::Settle<void>)> body = [connection](QUICAwait::Settle<void> settle) {
            connection->start([settle](std::exception_ptr error) { error ? settle.throwing(error) : settle.returning(); });
        };
        auto handshake = QUICAwait::first<void>(platform::runtime::Seconds(timeout > 0 ? timeout : 0),
                                                std::move(timedOut), std::move(onAbandon), std::move(body));
        co_await std::move(handshake);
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

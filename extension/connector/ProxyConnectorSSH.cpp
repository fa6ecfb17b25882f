#include "extension/connector/ProxyConnectorSSH.h"

#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorPools.h"
#include "shared/transport/SSHChannelStream.h"
#include "platform/foundation/Error.h"
#include "shared/logging/PubLog.h"
#include "shared/runtime/QUICAwait.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "shared/transport/ProxyTransportEndpoint.h"

namespace muvelo {

namespace net = platform::net;

namespace {

SSHClientConfiguration configurationFor(const ProxyProfileDTO& profile, const SSHOptions& options,
                                        std::vector<SSHHostKeyPin> pins) {
    SSHClientConfiguration configuration;
    configuration.user = profile.username.value_or("");
    if (profile.password && !profile.password->empty()) configuration.password = SSHSecretText{*profile.password};
    configuration.privateKey = options.privateKey;
    configuration.pinnedHostKeys = std::move(pins);
    configuration.acceptsAnyHostKey = options.acceptsAnyHostKey;
    configuration.purpose = SSHClientConfiguration::Purpose::session;
    configuration.softwareVersion = SSHConnection::clientSoftwareVersion();
    configuration.rekeyLimits.bytes = 1'073'741'824;
    configuration.rekeyLimits.interval = 3600;
    configuration.environment = ProxyCodecEnvironment::system();
    return configuration;
}

std::string endpointText(const ProxyProfileDTO& profile) { return profile.host + ":" + std::to_string(profile.port); }

// The connection's own work runs on its socket's loop: a read is opened, and a write sealed, where the
// socket takes and gives the bytes, with no hand-over between two threads for every read and write.
platform::runtime::SerialQueue connectionQueue(const net::Connection& transport) {
    return transport.makeSameThreadQueue("com.ravik.Muvelo.ssh.connection");
}

} // namespace

asio::awaitable<std::shared_ptr<SSHConnection>> openSSHConnection(SSHSessionPool<SSHConnection>::Opening opening,
                                                                  std::shared_ptr<TLSClientIdentityCache> identities) {
    const PubLog& log = PubLog::proxy();
    const ProxyProfileDTO& profile = opening.proxy;
    const std::string seq = std::to_string(opening.seq);
    log.info("Opening SSH connection " + seq + " to " + endpointText(profile) + " for " + profile.name +
             " (timeout: " + ProxyConnector::timeoutText(opening.timeout) + "s)");
    std::vector<SSHHostKeyPin> pins = SSHHostKeyPin::parseList(opening.options.hostKeys);
    if (pins.size() < opening.options.hostKeys.size())
        log.info("SSH connection " + seq + " for " + profile.name + ": a pinned host key does not read and is left out");
    const SSHClientConfiguration configuration = configurationFor(profile, opening.options, std::move(pins));
    // An unusable key fails here, before any dialling.
    auto session = std::make_unique<SSHClientSession>(configuration);

    auto dialing = ProxyTransportConnection::open(ProxyTransportEndpoint(profile), {}, nullptr, opening.timeout,
                                                  opening.front, std::move(identities));
    std::shared_ptr<net::Connection> transport = co_await std::move(dialing);
    auto connection = std::make_shared<SSHConnection>(
        opening.seq, transport, connectionQueue(*transport), std::move(session),
        configuration.environment, [](std::string line) { PubLog::proxy().info(line); });

    const double timeout = opening.timeout;
    std::function<std::exception_ptr()> timedOut = [timeout] {
        return std::make_exception_ptr(SSHConnection::handshakeTimeoutError(timeout));
    };
    std::function<void()> onAbandon = [connection] { connection->close(); };
    std::function<void(QUICAwait::Settle<void>)> body = [connection](QUICAwait::Settle<void> settle) {
        connection->start([settle](std::exception_ptr error) { error ? settle.throwing(error) : settle.returning(); });
    };
    auto handshake = QUICAwait::first<void>(platform::runtime::Seconds(timeout > 0 ? timeout : 0), std::move(timedOut),
                                            std::move(onAbandon), std::move(body), *opening.clock);
    co_await std::move(handshake);
    log.info("SSH connection " + seq + " to " + endpointText(profile) + " authenticated");
    co_return connection;
}

asio::awaitable<std::shared_ptr<net::Connection>> connectSSH(ProxyProfileDTO profile, std::string host, uint16_t port,
                                                            TimeoutSettings timeouts, ProxyConnectorPools& pools,
                                                            platform::runtime::Clock& clock) {
    const double timeout = timeouts.tcpConnectTimeout;
    const SSHOptions options = profile.ssh.value_or(SSHOptions{});
    auto& pool = pools.ssh();
    const FrontProxyDialer front = ProxyConnector::frontDialer(timeouts, pools, clock);
    for (int attempt = 0;; ++attempt) {
        auto acquiring = pool.acquire(profile, options, timeout, clock, front);
        std::shared_ptr<SSHConnection> connection = co_await std::move(acquiring);
        std::exception_ptr failure;
        try {
            auto opening = openSSHStream(connection, host, port, ProxyConnector::layerRecord(profile), timeout);
            co_return co_await std::move(opening);
        } catch (...) {
            failure = std::current_exception();
        }
        if (attempt > 0) std::rethrow_exception(failure);
        bool again = false;
        try {
            std::rethrow_exception(failure);
        } catch (const SSHError& error) {
            const auto* refused = std::get_if<SSHError::ChannelOpenFailed>(&error.value());
            if (refused && refused->reason.rawValue == SSHChannelOpenFailureReason::resourceShortage) {
                PubLog::proxy().info("SSH: " + profile.name + "'s server is short of channels; trying another connection");
                connection->markShortOfChannels();
                again = true;
            } else if (connection->isClosed()) {
                pool.discard(connection);
                again = true;
            }
        } catch (...) {
            if (connection->isClosed() && !isCancellationError(failure)) {
                pool.discard(connection);
                again = true;
            }
        }
        if (!again) std::rethrow_exception(failure);
    }
}

} // namespace muvelo

/*
 * Fetches an SSH server's host key over a direct connection and decides when a save needs that
 * fetch. fetchSSHHostKey builds a fetch-only configuration, dials, runs the handshake against a
 * deadline, and reads the key before closing the connection. needsSSHHostKeyCheck decides from the
 * stored and new endpoints, and SSHHostKeyMismatch::from picks the one error that means a wrong
 * key out of whatever the fetch threw.
 */
#include "app/proxies/hostkeys/SSHHostKeyFetch.h"

#include "platform/runtime/SerialQueue.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/protocols/ssh/SSHClientConfiguration.h"
#include "shared/protocols/ssh/SSHClientSession.h"
#include "shared/protocols/ssh/SSHConnection.h"
#include "shared/protocols/ssh/SSHError.h"
#include "shared/runtime/QUICAwait.h"
#include "shared/transport/ProxyTransportConnection.h"

#include <functional>
#include <memory>
#include <vector>

namespace muvelo {

namespace {

SSHClientConfiguration hostKeyFetchConfiguration(const ProxyTransportEndpoint& endpoint) {
    SSHClientConfiguration configuration;
    if (endpoint.ssh) configuration.pinnedHostKeys = SSHHostKeyPin::parseList(endpoint.ssh->hostKeys);
    // Set to false whatever the endpoint's own option says, so the option to accept any key does
    // not carry over into a fetch.
    configuration.acceptsAnyHostKey = false;
    configuration.purpose = SSHClientConfiguration::Purpose::fetchHostKey;
    configuration.softwareVersion = SSHConnection::clientSoftwareVersion();
    configuration.rekeyLimits.bytes = 1'073'741'824;
    configuration.rekeyLimits.interval = 3600;
    configuration.environment = ProxyCodecEnvironment::system();
    return configuration;
}

} // namespace

asio::awaitable<SSHPublicKey> LiveSSHHostKeyFetcher::fetchSSHHostKey(ProxyTransportEndpoint endpoint, double timeout) {
    const SSHClientConfiguration configuration = hostKeyFetchConfiguration(endpoint);
    // A session that cannot be made throws its error before any dialling.
    auto session = std::make_unique<SSHClientSession>(configuration);
    // No front dialer: a fetch never leaves through a front proxy. No identities: an SSH server's transport
    // is plain TCP.
    auto dialing = ProxyTransportConnection::open(endpoint, {}, nullptr, timeout > 0 ? timeout : 0, {}, nullptr);
    // The timeout is passed here for dialling and again in full for the exchange below; time spent
    // dialling is not subtracted.
    std::shared_ptr<platform::net::Connection> transport = co_await std::move(dialing);
    auto connection = std::make_shared<SSHConnection>(0, transport, platform::runtime::SerialQueue("com.ravik.Muvelo.ssh.connection"),
                                                      std::move(session), configuration.environment, [](std::string) {});

    std::function<std::exception_ptr()> timedOut = [timeout] {
        return std::make_exception_ptr(SSHConnection::handshakeTimeoutError(timeout));
    };
    // The callbacks hold the connection by shared pointer, so it stays alive for as long as either
    // of them can still run.
    std::function<void()> onAbandon = [connection] { connection->close(); };
    std::function<void(QUICAwait::Settle<void>)> body = [connection](QUICAwait::Settle<void> settle) {
        connection->start([settle](std::exception_ptr error) { error ? settle.throwing(error) : settle.returning(); });
    };
    // The error is kept rather than left to propagate, so that close() below runs on success and
    // failure alike.
    std::exception_ptr failure;
    try {
        auto exchange = QUICAwait::first<void>(platform::runtime::Seconds(timeout > 0 ? timeout : 0), std::move(timedOut),
                                               std::move(onAbandon), std::move(body), clock_);
        co_await std::move(exchange);
    } catch (...) {
        failure = std::current_exception();
    }
    // Read under the connection's lock once the exchange is over, then let the connection go.
    std::optional<SSHPublicKey> key = failure ? std::nullopt : connection->fetchedHostKey();
    connection->close();
    if (failure) std::rethrow_exception(failure);
    // The exchange can end without an error and still leave no key; that is reported as a closed
    // connection rather than returned as an empty result.
    if (!key) throw SSHError(SSHError::ConnectionClosed{"the server sent no host key"});
    co_return std::move(*key);
}

// Without pins the stored endpoint is not consulted: an unchanged proxy is checked at every save
// until a key is pinned or any key is accepted. With pins, an unchanged proxy is not checked
// again.
bool needsSSHHostKeyCheck(const std::optional<ProxyTransportEndpoint>& stored, const ProxyTransportEndpoint& endpoint) {
    if (endpoint.type != ProxyType::ssh || !endpoint.ssh) return false;
    const std::vector<SSHHostKeyPin> pins = SSHHostKeyPin::parseList(endpoint.ssh->hostKeys);
    if (pins.empty()) return !endpoint.ssh->acceptsAnyHostKey;
    return !stored || !(*stored == endpoint);
}

// An SSHError of another kind leaves its handler without returning and reaches the nullopt at the
// end, as other exception types do.
std::optional<SSHHostKeyMismatch> SSHHostKeyMismatch::from(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const SSHError& ssh) {
        if (const auto* mismatch = std::get_if<SSHError::HostKeyMismatch>(&ssh.value()))
            return SSHHostKeyMismatch{mismatch->type, mismatch->fingerprint};
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace muvelo

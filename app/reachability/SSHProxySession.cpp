#include "app/reachability/SSHProxySession.h"

#include "app/reachability/ProxyProber.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/protocols/ssh/SSHHostKeyPin.h"
#include "shared/runtime/QUICAwait.h"

namespace muvelo::sshsession {

SSHClientConfiguration configuration(const std::optional<SSHOptions>& options, const std::optional<std::string>& username,
                                     const std::optional<std::string>& password) {
    const SSHOptions given = options.value_or(SSHOptions{});
    SSHClientConfiguration configuration;
    configuration.user = username.value_or("");
    if (password && !password->empty()) configuration.password = SSHSecretText{*password};
    configuration.privateKey = given.privateKey;
    configuration.pinnedHostKeys = SSHHostKeyPin::parseList(given.hostKeys);
    configuration.acceptsAnyHostKey = given.acceptsAnyHostKey;
    configuration.purpose = SSHClientConfiguration::Purpose::session;
    configuration.softwareVersion = ProxyProber::appVersion();
    configuration.rekeyLimits.bytes = 1'073'741'824;
    configuration.rekeyLimits.interval = 3600;
    configuration.environment = ProxyCodecEnvironment::system();
    return configuration;
}

SSHConnection::Tuning tuning() {
    SSHConnection::Tuning tuning = SSHConnection::defaultTuning();
    tuning.channels.initialWindow = 2'097'152;
    tuning.channels.maximumPacket = 32'768;
    tuning.channels.lingerAfterEOF = 60;
    tuning.maxChannels = 32;
    tuning.keepaliveInterval = 30;
    tuning.missedKeepalives = 3;
    return tuning;
}

std::shared_ptr<SSHConnection> connection(std::shared_ptr<platform::net::Connection> transport,
                                          std::unique_ptr<SSHClientSession> session) {
    auto queue = transport->makeSameThreadQueue("com.ravik.Muvelo.ssh.connection");
    return std::make_shared<SSHConnection>(1, std::move(transport), std::move(queue), std::move(session),
                                           ProxyCodecEnvironment::system(), [](std::string) {}, tuning());
}

asio::awaitable<void> handshake(std::shared_ptr<SSHConnection> connection, double timeout, platform::runtime::Clock& clock) {
    std::function<std::exception_ptr()> timedOut = [timeout] {
        return std::make_exception_ptr(SSHConnection::handshakeTimeoutError(timeout));
    };
    std::function<void()> onAbandon = [connection] { connection->close(); };
    std::function<void(QUICAwait::Settle<void>)> body = [connection](QUICAwait::Settle<void> settle) {
        connection->start([settle](std::exception_ptr error) { error ? settle.throwing(error) : settle.returning(); });
    };
    auto started = QUICAwait::first<void>(platform::runtime::Seconds(timeout > 0 ? timeout : 0), std::move(timedOut),
                                          std::move(onAbandon), std::move(body), clock);
    co_await std::move(started);
}

} // namespace muvelo::sshsession

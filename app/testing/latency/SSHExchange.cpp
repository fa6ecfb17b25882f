/*
 * Measures a latency test through an SSH proxy by building one connection in steps: the session is
 * configured, the transport dialled, the handshake run, one channel reserved and then opened to
 * the target. The rounds run on that channel, and a holder object in the coroutine closes what was
 * opened.
 */
#include "app/testing/latency/SessionExchanges.h"

#include "app/reachability/SSHProxySession.h"
#include "shared/protocols/ssh/SSHClientSession.h"
#include "shared/protocols/ssh/SSHError.h"
#include "shared/transport/SSHChannelStream.h"

namespace muvelo::latency {

namespace net = platform::net;

namespace {

// Closes the test's SSH connection, and before it cancels the channel's local connection, on every
// path out.
struct SSHTestHold {
    std::shared_ptr<SSHConnection> connection;
    std::shared_ptr<net::Connection> channel;
    ~SSHTestHold() {
        if (channel) channel->cancel();
        if (connection) connection->close();
    }
};

} // namespace

void reserveTestChannel(SSHConnection& connection) {
    if (connection.reserveChannel()) return;
    connection.close();
    throw SSHError::connectionClosed("no channel could be opened");
}

asio::awaitable<ExchangeRounds> sshExchange(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                            std::optional<std::string> username, std::optional<std::string> password,
                                            URLTestExchange::Target target, Clock& clock) {
    // A key that cannot be used fails here, before anything is dialled.
    auto session = std::make_unique<SSHClientSession>(sshsession::configuration(endpoint.ssh, username, password));
    // The endpoint is moved away here, so the configuration above has to read its SSH settings
    // first.
    std::shared_ptr<net::Connection> transport = co_await dialer.open(std::move(endpoint), {}, nullptr, stepTimeout);
    // Declared before the connection exists, so that a throw from the handshake, the reservation
    // or the channel's opening still closes it.
    SSHTestHold hold;
    hold.connection = sshsession::connection(std::move(transport), std::move(session));
    co_await sshsession::handshake(hold.connection, stepTimeout, clock);
    reserveTestChannel(*hold.connection);
    auto record = std::make_shared<ProxyLayerRecord>();
    hold.channel = co_await openSSHStream(hold.connection, target.host, target.port, record, stepTimeout);
    // Awaiting here keeps the holder and the record alive until the rounds have ended.
    co_return co_await rounds(*hold.channel, target, record.get(), clock);
}

} // namespace muvelo::latency

#pragma once

// The local UDP relay under a QUIC proxy connection that hops between server ports or obfuscates its
// packets: the QUIC stack talks to one socket on 127.0.0.1, and the relay carries each datagram to the
// server from an upstream socket of its own (obfuscated on the way out, opened on the way in). At a random
// interval it opens a new upstream to a randomly drawn port and keeps the old one receiving for one more
// interval; a network move of the sending upstream replaces it at once.
//
// Only the QUIC connection's own socket is served: datagrams from any other local sender are dropped, so
// another program on this host cannot take the relay over by writing to its port first.

#include "platform/foundation/Bytes.h"
#include "platform/net/Connection.h"
#include "platform/net/Endpoint.h"
#include "platform/net/Interface.h"
#include "platform/net/SenderSocket.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Timer.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/options/HopPortSet.h"
#include "shared/options/Hysteria2Options.h"
#include "shared/protocols/hysteria2/Hysteria2Obfuscator.h"
#include "shared/traffic/UpstreamMove.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class QUICRelay : public std::enable_shared_from_this<QUICRelay> {
public:
    // Makes an upstream socket, unstarted.
    using UpstreamFactory =
        std::function<std::shared_ptr<platform::net::Connection>(platform::net::Endpoint, platform::net::Parameters)>;
    // The platform's UDP connections.
    static UpstreamFactory platformUpstreams();

    struct Settings {
        std::string host;
        HopPortSet ports;
        HopInterval interval;
        std::optional<Hysteria2Obfuscation> obfuscation;
        // Every upstream socket leaves through it; any interface when none.
        std::optional<platform::net::Interface> interface;
        ProxyCodecEnvironment environment;
        // Words the relay's failures as the owner's.
        std::function<std::exception_ptr(std::string)> failed;
        // Times the hops; the system's clock when none.
        platform::runtime::Clock* clock = nullptr;
        // Makes each upstream socket; required.
        UpstreamFactory makeUpstream;
    };

    // Throws failed("the obfuscation settings are not usable") for an obfuscation that yields none.
    static std::shared_ptr<QUICRelay> make(Settings settings);

    // Opens the local socket and returns its port; arms the first hop when there are ports to hop over.
    // Throws failed("the relay under QUIC failed: ...") or failed("the relay under QUIC was stopped").
    uint16_t start();
    // The one local sender the relay serves, asked when a datagram comes from a sender not yet known
    // (the QUIC connection's socket, known once it is open). Without it nothing is relayed.
    void serveOnly(std::function<std::optional<platform::net::Endpoint>()> sender);

    // Idempotent; datagrams that arrive after it are neither sent nor delivered.
    void stop();
    // Stops after `seconds`, so that a last packet (a QUIC close) can still leave; keeps the relay alive
    // until then.
    void stopAfter(double seconds);

    // For tests: the server ports of the sending upstream and of the one still receiving.
    std::optional<uint16_t> currentPort() const;
    std::optional<uint16_t> previousPort() const;

    explicit QUICRelay(Settings settings);

private:
    struct Upstream {
        std::shared_ptr<platform::net::Connection> connection;
        uint16_t port = 0;
    };

    void received(Bytes datagram, const std::string& address, uint16_t port);
    bool isServedSender(const std::string& address, uint16_t port);
    void relayToServer(const Bytes& datagram);
    std::optional<Upstream> openUpstream();
    void upstreamReady(const std::shared_ptr<platform::net::Connection>& connection);
    void receiveFrom(std::weak_ptr<platform::net::Connection> weak);
    void deliverToClient(const Bytes& datagram);
    void upstreamMoved(const std::weak_ptr<platform::net::Connection>& which);
    void scheduleHop();
    void hop();
    void stopOnQueue();
    Bytes randomBytes(std::size_t count) const;
    bool isLive(const std::shared_ptr<platform::net::Connection>& connection) const;

    const Settings settings_;
    platform::runtime::SerialQueue queue_;
    platform::runtime::Clock& clock_;

    // On queue_ only.
    std::optional<Hysteria2PacketObfuscator> obfuscator_;
    std::shared_ptr<platform::net::SenderSocket> socket_;
    std::optional<uint16_t> clientPort_;
    std::optional<Upstream> current_;
    std::optional<Upstream> previous_;
    std::optional<std::string> resolvedHost_;
    platform::runtime::Timer timer_;
    std::function<std::optional<platform::net::Endpoint>()> sender_;
    bool isStopped_ = false;
};

} // namespace muvelo

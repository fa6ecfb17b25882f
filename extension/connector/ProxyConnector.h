#pragma once

// The proxy connector: its one entry that opens a stream to a destination through any proxy kind, the
// direct upstream connections of the extension, the readiness wait of plain connections, its errors, and
// the process-wide table through which the relay finds a connection's layer record.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "extension/connector/AnyTLSSessionPool.h"
#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"
#include "platform/net/Connection.h"
#include "platform/runtime/Clock.h"
#include "shared/model/EstablishedConnection.h"
#include "shared/model/FrontProxyDialer.h"
#include "shared/model/ProxyType.h"
#include "shared/model/TimeoutSettings.h"
#include "shared/runtime/ConnectionReadiness.h"
#include "shared/transport/AnyTLSUDPSession.h"
#include "shared/transport/ConnectionSupportTypes.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ProxyLayerRecord.h"
#include "shared/transport/ProxyTransportEndpoint.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace muvelo {

struct ProxyProfileDTO;
class ProxyConnectorPools;

class ProxyConnectorError : public Error {
public:
    enum class Case { connectionFailed, connectionCancelled, timeout, invalidProxyType, kindUnavailable };
    static ProxyConnectorError connectionFailed(std::string text);
    // A proxy kind this build cannot open yet.
    static ProxyConnectorError kindUnavailable(ProxyType type);
    explicit ProxyConnectorError(Case errorCase);

    Case errorCase() const noexcept { return case_; }
    const std::string& text() const noexcept { return text_; }

private:
    ProxyConnectorError(Case errorCase, std::string description, std::string text);
    Case case_;
    std::string text_;
};

class ProxyConnector {
public:
    ProxyConnector() = delete;

    // The one way the extension opens a stream through a proxy, within the timeouts its caller read once
    // for this opening, on the session pools it was handed (which must outlive the opening), its
    // deadlines and its layers' wake-ups on `clock`. Refuses a profile whose stored password could not be
    // read and hands over to the opening path of the profile's kind; that path's errors come through
    // unchanged. Resumes on the caller's executor.
    static asio::awaitable<EstablishedConnection> connect(
        ProxyProfileDTO profile, std::string host, uint16_t port, TimeoutSettings timeouts,
        ProxyConnectorPools& pools, platform::runtime::Clock& clock = platform::runtime::Clock::system());

    // The dial a transport of one opening reaches its front proxy through: this connector's own connect
    // to the front proxy's profile, within that opening's timeouts, on its pools and its clock, so the
    // front hop neither outlasts the opening nor sees a settings change or a pool the opening did not.
    static FrontProxyDialer frontDialer(TimeoutSettings timeouts, ProxyConnectorPools& pools,
                                        platform::runtime::Clock& clock = platform::runtime::Clock::system());

    // The proxy handshake after the transport connection; the connection is cancelled on every failure.
    // The handshake's deadline runs on `clock`.
    static asio::awaitable<std::shared_ptr<platform::net::Connection>> dialSOCKS5(
        ProxyProfileDTO profile, std::string host, uint16_t port, TimeoutSettings timeouts,
        ProxyConnectorPools& pools, platform::runtime::Clock& clock = platform::runtime::Clock::system());
    static asio::awaitable<EstablishedConnection> dialHTTPConnect(
        ProxyProfileDTO profile, std::string host, uint16_t port, TimeoutSettings timeouts,
        ProxyConnectorPools& pools, platform::runtime::Clock& clock = platform::runtime::Clock::system());
    // The carrier to a Trojan server with its stream layers, then the Trojan request; no answer is awaited.
    static asio::awaitable<std::shared_ptr<platform::net::Connection>> openTrojanStream(ProxyProfileDTO profile,
                                                                                       std::string host, uint16_t port,
                                                                                       TimeoutSettings timeouts,
                                                                                       ProxyConnectorPools& pools);

    // A stream of a session of the pools' AnyTLS pool, bridged to a local connection; a stream that fails
    // on a reused session that has meanwhile closed is tried once more on another. A session it opens runs
    // on `clock`.
    static asio::awaitable<std::shared_ptr<platform::net::Connection>> openAnyTLSStream(
        ProxyProfileDTO profile, std::string host, uint16_t port, TimeoutSettings timeouts,
        ProxyConnectorPools& pools, platform::runtime::Clock& clock = platform::runtime::Clock::system());
    // A new AnyTLS session for the pool: the TLS connection, its client identity built through
    // `identities`, then the session started on it.
    static asio::awaitable<std::shared_ptr<AnyTLSSession>> openAnyTLSSession(
        AnyTLSSessionPool::Opening opening, std::shared_ptr<TLSClientIdentityCache> identities);
    // A UDP flow over a stream of a session of `pool`, with the same one retry.
    static asio::awaitable<std::shared_ptr<AnyTLSUDPSession>> openAnyTLSUDPSession(ProxyProfileDTO profile,
                                                                                  double acquisitionTimeout,
                                                                                  double confirmWithin,
                                                                                  FrontProxyDialer front,
                                                                                  AnyTLSSessionPool& pool);

    // A VMess or VLESS stream: the protocol runs as layers over one carrier connection. Composition
    // errors come before any dialling; a carrier failure gives way to the first failure a layer recorded.
    static asio::awaitable<std::shared_ptr<platform::net::Connection>> openLayeredStream(ProxyProfileDTO profile,
                                                                                        std::string host,
                                                                                        uint16_t port,
                                                                                        TimeoutSettings timeouts,
                                                                                        ProxyConnectorPools& pools,
                                                                                        platform::runtime::Clock& clock =
                                                                                            platform::runtime::Clock::system());
    // The carrier under a stack the caller composed itself (the UDP relays), within `timeout`, its front
    // hop through `front`, a pooled HTTP/2 carrier on the pools' session; the carrier's own error.
    static asio::awaitable<std::shared_ptr<platform::net::Connection>> openLayeredCarrier(
        ProxyProfileDTO profile, ProxyTransportEndpoint endpoint, ProxyConnectionLayers layers, double timeout,
        ProxyConnectorPools& pools, FrontProxyDialer front,
        platform::runtime::Clock& clock = platform::runtime::Clock::system());
    // The carrier of a stream under its composed layers: a failure a layer recorded is thrown in place of
    // the carrier's, and the open connection's layer record and interface binding are registered.
    static asio::awaitable<std::shared_ptr<platform::net::Connection>> openRecordedCarrier(
        const ProxyProfileDTO& profile, ProxyConnectionLayers layers, double timeout, ProxyConnectorPools& pools,
        FrontProxyDialer front, platform::runtime::Clock& clock = platform::runtime::Clock::system());
    // Refuses a composed stack with a layer this build lacks: the stack itself would refuse to run.
    static void requireEveryLayer(const ProxyConnectionLayers& layers, ProxyType type);
    // The record of one connection's layers; a failure a layer records is logged against the proxy.
    static std::shared_ptr<ProxyLayerRecord> layerRecord(const ProxyProfileDTO& profile);
    // How a proxy's bytes travel, as the connecting lines name it: "TCP", "TLS, WebSocket", "REALITY, Vision".
    static std::string transportDescription(const ProxyProfileDTO& profile);
    // Seconds as the connecting lines write them: "10.0", "2.5".
    static std::string timeoutText(double seconds);
    // The Shadowsocks layer (over simple-obfs when the profile asks) on one transport connection; a
    // layer's recorded failure is thrown in place of the transport's.
    static asio::awaitable<std::shared_ptr<platform::net::Connection>> dialShadowsocks(ProxyProfileDTO profile,
                                                                                      std::string host, uint16_t port,
                                                                                      TimeoutSettings timeouts,
                                                                                      ProxyConnectorPools& pools);

    // The one factory of direct upstream TCP connections: no proxies, endpoint reuse, the interface when
    // one is required, the next relay privacy context. Unstarted.
    static std::shared_ptr<platform::net::Connection> makeTCPConnection(
        const std::string& host, uint16_t port, std::optional<platform::net::Interface> requiredInterface);
    // Logs which interface a proxy connection actually left through, when the profile names one.
    static void reportInterfaceBinding(const platform::net::Connection& connection, const ProxyProfileDTO& profile);

    // Starts an unstarted plain connection and waits until it is ready, within `timeout` seconds; on every
    // failure the connection has been cancelled. With `toleratesNetworkDown`, a network-down wait on the
    // named interface is not taken at once as that interface being gone. The deadline runs on `clock`.
    static asio::awaitable<void> waitUntilReady(std::shared_ptr<platform::net::Connection> connection,
                                                std::optional<std::string> interfaceName, bool toleratesNetworkDown,
                                                double timeout,
                                                platform::runtime::Clock& clock = platform::runtime::Clock::system());

    // Entries live as long as their connection object, or until the connection's user takes its record.
    class LayerRecordTable {
    public:
        void setRecord(std::shared_ptr<ProxyLayerRecord> record, const std::shared_ptr<platform::net::Connection>& for_);
        std::shared_ptr<ProxyLayerRecord> record(const std::shared_ptr<platform::net::Connection>& for_);
        // The record, and the entry gone with it: a relay that holds its record needs no entry for the
        // life of its connection.
        std::shared_ptr<ProxyLayerRecord> takeRecord(const std::shared_ptr<platform::net::Connection>& for_);

    private:
        struct Entry {
            std::weak_ptr<platform::net::Connection> connection;
            std::shared_ptr<ProxyLayerRecord> record;
        };
        void dropGone();
        std::mutex lock_;
        std::map<const void*, Entry> table_;
    };

    static LayerRecordTable& layerRecords();

    // The failure note of each proxy (by its kind and name), shared by the layer records of all its
    // open connections instead of a copy of the name in each; a note goes once no record holds it.
    class FailureNotes {
    public:
        using Note = std::shared_ptr<const ProxyLayerRecord::FailureHandler>;
        // The note under `key`, made by `make` when no record holds one.
        Note note(const std::string& key, const std::function<ProxyLayerRecord::FailureHandler()>& make);

    private:
        std::mutex lock_;
        std::map<std::string, std::weak_ptr<const ProxyLayerRecord::FailureHandler>> notes_;
        // Gone notes are swept when the table reaches this size, which then follows the live ones.
        std::size_t sweepAt_ = 64;
    };

    static FailureNotes& failureNotes();

    using Settlement = ConnectionReadiness::Settlement<platform::net::NWError>;
    // The settle step of every readiness wait of a plain connection.
    static std::optional<Settlement> settleState(const platform::net::ConnectionState& state,
                                                 const std::optional<std::string>& interfaceName,
                                                 bool interfaceWasOnPath);
    static std::exception_ptr cancellationFailure();
    // The deadline of the same wait, given the last waiting error.
    static std::exception_ptr deadlineFailure(const std::optional<platform::net::NWError>& lastWaiting,
                                              const std::optional<std::string>& interfaceName);
};

} // namespace muvelo

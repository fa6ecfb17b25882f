#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorPools.h"

#include "platform/foundation/Error.h"
#include "platform/socks5/SOCKS5Wire.h"
#include "shared/logging/PubLog.h"
#include "shared/protocols/anytls/AnyTLSError.h"
#include "shared/transport/AnyTLSSession.h"
#include "shared/transport/LoopbackStreamBridge.h"
#include "shared/transport/ProxyTransportConnection.h"

#include <utility>

namespace muvelo {

namespace {

std::exception_ptr handOverFailure(std::string text) {
    return std::make_exception_ptr(AnyTLSError::bridgeFailed(std::move(text)));
}

// Whether a failed stream may be tried once more: only on a reused session that has meanwhile closed.
bool retriesOnAnother(const AnyTLSSessionPool::Acquired& acquired, const ProxyProfileDTO& profile,
                      const std::exception_ptr& error) {
    if (!acquired.reused || !acquired.session->isClosed()) return false;
    PubLog::proxy().info("AnyTLS session " + std::to_string(acquired.session->seq()) + " of " + profile.name +
                         " had closed (" + exceptionText(error) + "); opening a new one");
    return true;
}

} // namespace

asio::awaitable<std::shared_ptr<AnyTLSSession>> ProxyConnector::openAnyTLSSession(
    AnyTLSSessionPool::Opening opening, std::shared_ptr<TLSClientIdentityCache> identities) {
    const ProxyProfileDTO& profile = opening.proxy;
    PubLog::proxy().info("Opening AnyTLS session " + std::to_string(opening.seq) + " to " + profile.host + ":" +
                         std::to_string(profile.port) + " for " + profile.name + " (timeout: " +
                         timeoutText(opening.timeout) + "s)");
    ProxyTransportEndpoint endpoint(profile);
    AnyTLSSession::Context context;
    context.seq = opening.seq;
    context.paddingScheme = std::move(opening.paddingScheme);
    context.onPaddingScheme = std::move(opening.onPaddingScheme);
    context.log = [](std::string line) { PubLog::proxy().info(line); };
    context.name = profile.name;
    if (!profile.password || profile.password->empty()) throw AnyTLSError::passwordMissing();
    std::optional<std::string> client;
    if (endpoint.anytls && endpoint.anytls->client) client = AnyTLSOptions::acceptedClient(*endpoint.anytls->client);
    auto dialing = ProxyTransportConnection::open(endpoint, {}, nullptr, opening.timeout, std::move(opening.front),
                                                  std::move(identities), *opening.clock);
    std::shared_ptr<platform::net::Connection> connection = co_await std::move(dialing);
    auto session = AnyTLSSession::make(std::move(connection), std::move(context), *profile.password, std::move(client),
                                       std::nullopt, *opening.clock);
    session->start();
    PubLog::proxy().info("AnyTLS session " + std::to_string(opening.seq) + " to " + profile.host + ":" +
                         std::to_string(profile.port) + " ready");
    co_return session;
}

asio::awaitable<std::shared_ptr<platform::net::Connection>> ProxyConnector::openAnyTLSStream(ProxyProfileDTO profile,
                                                                                            std::string host,
                                                                                            uint16_t port,
                                                                                            TimeoutSettings timeouts,
                                                                                            ProxyConnectorPools& pools,
                                                                                            platform::runtime::Clock& clock) {
    auto record = layerRecord(profile);
    const FrontProxyDialer front = frontDialer(timeouts, pools, clock);
    try {
        for (int attempt = 0;; ++attempt) {
            auto acquiring = pools.anyTLS().acquire(profile, timeouts.tcpConnectTimeout, clock, front);
            AnyTLSSessionPool::Acquired acquired = co_await std::move(acquiring);
            const auto& session = acquired.session;
            if (!platform::socks5::Address::ofHost(host)) {
                session->releaseIfIdle();
                throw AnyTLSError::destinationNameTooLong();
            }
            std::shared_ptr<LoopbackStreamBridge> bridge;
            try {
                bridge = std::make_shared<LoopbackStreamBridge>(session->queue(), record,
                                                                "com.ravik.Muvelo.anytls.stream", handOverFailure,
                                                                LoopbackStreamBridge::Protocols{}, true);
            } catch (const std::exception& error) {
                session->releaseIfIdle();
                std::rethrow_exception(handOverFailure(error.what()));
            }
            std::exception_ptr failed;
            try {
                auto handOver = LoopbackStreamBridge::open(bridge, timeouts.socks5HandshakeTimeout);
                co_await std::move(handOver);
            } catch (...) {
                failed = std::current_exception();
            }
            if (failed) {
                session->releaseIfIdle();
                if (retriesOnAnother(acquired, profile, failed) && attempt == 0) continue;
                std::rethrow_exception(failed);
            }
            std::uint32_t streamID = 0;
            try {
                auto opening = AnyTLSSession::open(session, bridge, host, port, timeouts.socks5HandshakeTimeout);
                streamID = co_await std::move(opening);
            } catch (...) {
                failed = std::current_exception();
            }
            if (failed) {
                bridge->close();
                if (retriesOnAnother(acquired, profile, failed) && attempt == 0) continue;
                std::rethrow_exception(failed);
            }
            bridge->attach(std::make_shared<AnyTLSStreamCarrier>(session, streamID));
            std::shared_ptr<platform::net::Connection> client = bridge->client();
            if (acquired.reused) {
                PubLog::proxy().info("AnyTLS session " + std::to_string(session->seq()) + " of " + profile.name +
                                     " reused");
            }
            layerRecords().setRecord(record, client);
            PubLog::proxy().info("AnyTLS stream established to " + host + ":" + std::to_string(port) + " via " +
                                 profile.name);
            co_return client;
        }
    } catch (...) {
        if (auto stored = record->storedFailure()) std::rethrow_exception(stored);
        throw;
    }
}

asio::awaitable<std::shared_ptr<AnyTLSUDPSession>> ProxyConnector::openAnyTLSUDPSession(ProxyProfileDTO profile,
                                                                                       double acquisitionTimeout,
                                                                                       double confirmWithin,
                                                                                       FrontProxyDialer front,
                                                                                       AnyTLSSessionPool& pool) {
    for (int attempt = 0;; ++attempt) {
        auto acquiring = pool.acquire(profile, acquisitionTimeout, platform::runtime::Clock::system(), front);
        AnyTLSSessionPool::Acquired acquired = co_await std::move(acquiring);
        auto udp = std::make_shared<AnyTLSUDPSession>(acquired.session->queue());
        std::exception_ptr failed;
        std::uint32_t streamID = 0;
        try {
            auto opening = AnyTLSSession::open(acquired.session, udp, AnyTLSUDPSession::destinationHost, 0,
                                               confirmWithin);
            streamID = co_await std::move(opening);
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed) {
            if (retriesOnAnother(acquired, profile, failed) && attempt == 0) continue;
            std::rethrow_exception(failed);
        }
        udp->attach(acquired.session, streamID);
        if (acquired.reused) {
            PubLog::proxy().info("AnyTLS session " + std::to_string(acquired.session->seq()) + " of " + profile.name +
                                 " reused");
        }
        co_return udp;
    }
}

} // namespace muvelo

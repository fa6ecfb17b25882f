#pragma once

// One gRPC "gun" call as the byte stream of a proxy's upper layers: each chunk the local side sends goes
// out as one gRPC message, each message the server sends is unwrapped, and the call's status decides
// whether the stream ends cleanly. The call meets the upper layers through a loopback bridge.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/net/Connection.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/protocols/http2/GRPCGun.h"
#include "shared/protocols/http2/HTTP2Session.h"
#include "shared/transport/LoopbackStreamBridge.h"
#include "shared/transport/ProxyTransportEndpoint.h"

#include <memory>
#include <optional>
#include <vector>

namespace muvelo {

class GRPCGunStream : public SessionStreamCarrier, public std::enable_shared_from_this<GRPCGunStream> {
public:
    // `answerWithin`: the seconds the server has for its response head once the first message is out.
    GRPCGunStream(HTTP2Stream stream, std::shared_ptr<SessionStreamEndpoint> target, double answerWithin);

    // POST to the service path with the endpoint's authority; throws GRPCError::malformedMessage when the
    // service name makes no path.
    static std::vector<HTTP2HeaderField> requestHead(const ProxyTransportEndpoint& endpoint);

    // The caller holds one stream place of `session`; whatever happens, the call gives it back when it
    // ends. Throws malformedMessage (service name), the session's stream errors, or HTTP2Error
    // INTERNAL_ERROR "the local hand-over: ..." (the stream cancelled).
    static asio::awaitable<std::shared_ptr<platform::net::Connection>> open(
        std::shared_ptr<HTTP2Session> session, ProxyTransportEndpoint endpoint,
        LoopbackStreamBridge::Protocols clientLayers, std::shared_ptr<ProxyLayerRecord> record, double timeout);

    // From the bridge: one message per send; finish half-closes the request.
    void send(Bytes bytes, std::function<void(std::exception_ptr)> completion) override;
    void finish() override;

    // From the session, on its queue.
    void received(Bytes bytes, std::function<void()> completion);
    void remoteFinished();
    void failed(std::exception_ptr error);
    void responseHead(std::exception_ptr error, const std::vector<HTTP2HeaderField>& fields);
    void trailers(const std::vector<HTTP2HeaderField>& fields);

    // The session's view of the call.
    std::shared_ptr<HTTP2StreamEndpoint> sessionEndpoint();

private:
    void fail(std::exception_ptr error, bool reset);
    // A gun server sends its response head with its first message, so the call is not held for it; a
    // server that takes the first message and never answers fails the call at the deadline.
    void watchAnswer();

    HTTP2Stream stream_;
    std::shared_ptr<SessionStreamEndpoint> target_;
    GRPCGunReader reader_;
    // None while no final status came; then null for success, or the error.
    std::optional<std::exception_ptr> verdict_;
    bool hasFailed_ = false;  // also once the call ended cleanly: nothing more reaches the target
    const double answerWithin_;
    bool hasAnswered_ = false;
    std::optional<platform::runtime::WorkItem> answerWatch_;
};

} // namespace muvelo

#include "shared/transport/HTTP2ConnectTunnel.h"

#include "platform/runtime/Continuation.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/transport/DeadlineRace.h"
#include "shared/transport/LoopbackStreamBridge.h"

#include <string>

namespace muvelo {

namespace {

namespace rt = platform::runtime;

class StreamCarrier : public SessionStreamCarrier {
public:
    explicit StreamCarrier(HTTP2Stream stream) : stream_(std::move(stream)) {}
    void send(Bytes bytes, std::function<void(std::exception_ptr)> completion) override {
        stream_.send(std::move(bytes), std::move(completion));
    }
    void finish() override { stream_.finish(); }
    // A second chunk of 32 KiB waits in the stream while the first is written. With one, the part of a
    // chunk the server's window did not cover went out alone after its next WINDOW_UPDATE, in a write
    // and TLS record of a few hundred bytes, and only then was the next chunk read; now it leaves in
    // the same write as the chunk after it. A stream holds at most two chunks beyond its window.
    std::size_t readsAhead() const override { return 2; }

private:
    HTTP2Stream stream_;
};

asio::awaitable<std::vector<HTTP2HeaderField>> awaitResponse(std::shared_ptr<HTTP2Session> session, uint32_t id) {
    co_return co_await rt::withCheckedContinuation<std::vector<HTTP2HeaderField>>(
        [&](rt::Continuation<std::vector<HTTP2HeaderField>> continuation) {
            session->awaitResponse(id, [continuation](std::exception_ptr error, std::vector<HTTP2HeaderField> fields) {
                error ? continuation.resume(error) : continuation.resume(std::move(fields));
            });
        },
        "awaitResponse");
}

} // namespace

std::exception_ptr http2HandOverFailure(const std::string& text) {
    return std::make_exception_ptr(
        HTTP2Error::connectionError(HTTP2ErrorCode::internalError, "the local hand-over: " + text));
}

asio::awaitable<std::shared_ptr<platform::net::Connection>> openHTTP2ConnectTunnel(
    std::shared_ptr<HTTP2Session> session, std::vector<HTTP2HeaderField> request, bool carriesCredentials,
    std::shared_ptr<ProxyLayerRecord> record, double timeout) {
    auto opening = HTTP2Session::openStream(session, std::move(request), false);
    const HTTP2Stream stream = co_await std::move(opening);
    const uint32_t id = stream.id();
    auto cancel = [session, id] { session->cancel(id); };

    std::vector<HTTP2HeaderField> response;
    std::shared_ptr<LoopbackStreamBridge> bridge;
    try {
        auto answer = withDeadline<std::vector<HTTP2HeaderField>>(
            rt::Clock::system(), timeout, std::make_exception_ptr(HTTP2ConnectError::timedOut()), cancel,
            [session, id] { return awaitResponse(session, id); });
        response = co_await std::move(answer);
        checkConnectResponse(response, carriesCredentials);
        try {
            bridge = std::make_shared<LoopbackStreamBridge>(session->queue(), record, "com.ravik.Muvelo.http2.stream",
                                                            http2HandOverFailure, LoopbackStreamBridge::Protocols{}, false);
        } catch (const std::exception& error) {
            std::rethrow_exception(http2HandOverFailure(error.what()));
        }
        auto handOver = LoopbackStreamBridge::open(bridge, timeout);
        co_await std::move(handOver);
    } catch (...) {
        cancel();
        throw;
    }
    session->attachEndpoint(id, std::make_shared<BridgeEndpointAs<HTTP2StreamEndpoint>>(bridge));
    bridge->attach(std::make_shared<StreamCarrier>(stream));
    co_return bridge->client();
}

} // namespace muvelo

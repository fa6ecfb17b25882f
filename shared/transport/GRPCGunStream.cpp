#include "shared/transport/GRPCGunStream.h"

#include "shared/options/OptionText.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/transport/HTTP2ConnectTunnel.h"
#include "shared/transport/HTTP2SessionOpening.h"

#include <algorithm>
#include <cmath>

namespace muvelo {

namespace {

class GunEndpoint : public HTTP2StreamEndpoint {
public:
    explicit GunEndpoint(std::shared_ptr<GRPCGunStream> gun) : gun_(std::move(gun)) {}
    void deliver(Bytes bytes, std::function<void()> completion) override {
        gun_->received(std::move(bytes), std::move(completion));
    }
    void finish() override { gun_->remoteFinished(); }
    void abort(std::exception_ptr error) override { gun_->failed(std::move(error)); }

private:
    std::shared_ptr<GRPCGunStream> gun_;
};

} // namespace

GRPCGunStream::GRPCGunStream(HTTP2Stream stream, std::shared_ptr<SessionStreamEndpoint> target, double answerWithin)
    : stream_(std::move(stream)), target_(std::move(target)), answerWithin_(answerWithin) {}

std::vector<HTTP2HeaderField> GRPCGunStream::requestHead(const ProxyTransportEndpoint& endpoint) {
    const ProxyStreamOptions options = endpoint.stream.value_or(ProxyStreamOptions{});
    std::string name(optiontext::trimmed(options.path, optiontext::Blanks::whitespace));
    if (name == "/") name.clear();
    const std::optional<std::string> path = grpcgun::servicePath(name, options.grpcMultiMode);
    if (!path) throw GRPCError::malformedMessage("the service name " + name + " makes no path");
    return {{":method", "POST"},
            {":scheme", "https"},
            {":path", *path},
            {":authority", http2AuthorityHost(endpoint)},
            {"content-type", "application/grpc"},
            {"te", "trailers"},
            {"user-agent", "grpc-go/1.36.0"}};
}

asio::awaitable<std::shared_ptr<platform::net::Connection>> GRPCGunStream::open(
    std::shared_ptr<HTTP2Session> session, ProxyTransportEndpoint endpoint,
    LoopbackStreamBridge::Protocols clientLayers, std::shared_ptr<ProxyLayerRecord> record, double timeout) {
    std::vector<HTTP2HeaderField> head;
    try {
        head = requestHead(endpoint);
    } catch (...) {
        // No stream will take the place the caller holds: it goes back now, not when the session ends.
        session->releaseStream();
        throw;
    }
    auto opening = HTTP2Session::openStream(session, std::move(head), false);
    const HTTP2Stream stream = co_await std::move(opening);
    const uint32_t id = stream.id();
    std::shared_ptr<LoopbackStreamBridge> bridge;
    try {
        try {
            bridge = std::make_shared<LoopbackStreamBridge>(session->queue(), record, "com.ravik.Muvelo.grpc.call",
                                                            http2HandOverFailure, std::move(clientLayers), true);
        } catch (const std::exception& error) {
            std::rethrow_exception(http2HandOverFailure(error.what()));
        }
        auto handOver = LoopbackStreamBridge::open(bridge, timeout);
        co_await std::move(handOver);
    } catch (...) {
        session->cancel(id);
        throw;
    }
    auto gun = std::make_shared<GRPCGunStream>(stream, bridge, timeout);
    session->awaitResponse(id, [gun](std::exception_ptr error, std::vector<HTTP2HeaderField> fields) {
        gun->responseHead(error, fields);
    });
    session->setTrailersHandler(id, [gun](std::vector<HTTP2HeaderField> fields) { gun->trailers(fields); });
    session->attachEndpoint(id, gun->sessionEndpoint());
    bridge->attach(gun);
    co_return bridge->client();
}

std::shared_ptr<HTTP2StreamEndpoint> GRPCGunStream::sessionEndpoint() {
    return std::make_shared<GunEndpoint>(shared_from_this());
}

void GRPCGunStream::send(Bytes bytes, std::function<void(std::exception_ptr)> completion) {
    stream_.send(grpcgun::frameMessage(bytes), std::move(completion));
    watchAnswer();
}

// On the session's queue, as the bridge's sends and the session's events are.
void GRPCGunStream::watchAnswer() {
    if (hasAnswered_ || hasFailed_ || answerWatch_) return;
    const double seconds = std::max(answerWithin_, 0.0);
    std::weak_ptr<GRPCGunStream> weak = weak_from_this();
    platform::runtime::WorkItem item([weak, seconds] {
        auto self = weak.lock();
        if (!self || self->hasAnswered_) return;
        self->fail(std::make_exception_ptr(GRPCError::unanswered(static_cast<int64_t>(std::llround(seconds)))), true);
    });
    answerWatch_ = item;
    stream_.session()->queue().asyncAfter(platform::runtime::Seconds(seconds), item);
}

void GRPCGunStream::finish() { stream_.finish(); }

// The call ends toward the upper layers once; the bridge is let go of then, so that it and this carrier
// stop holding each other.
void GRPCGunStream::fail(std::exception_ptr error, bool reset) {
    if (hasFailed_) return;
    hasFailed_ = true;
    if (answerWatch_) answerWatch_->cancel();
    if (reset) stream_.session()->cancel(stream_.id());
    std::shared_ptr<SessionStreamEndpoint> target = std::move(target_);
    target->abort(std::move(error));
}

void GRPCGunStream::received(Bytes bytes, std::function<void()> completion) {
    if (hasFailed_) {
        completion();
        return;
    }
    reader_.append(bytes);
    Bytes output;
    std::exception_ptr failure;
    try {
        while (auto payload = reader_.next()) output.insert(output.end(), payload->begin(), payload->end());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        completion();
        fail(failure, true);
        return;
    }
    if (output.empty()) {
        completion();
        return;
    }
    target_->deliver(std::move(output), std::move(completion));
}

void GRPCGunStream::remoteFinished() {
    if (hasFailed_) return;
    if (!reader_.isEmpty()) {
        fail(std::make_exception_ptr(GRPCError::malformedMessage("the call ended inside a message")), true);
        return;
    }
    if (verdict_ && *verdict_) {
        fail(*verdict_, true);
        return;
    }
    // Nothing follows the end: later events only see hasFailed_.
    hasFailed_ = true;
    std::shared_ptr<SessionStreamEndpoint> target = std::move(target_);
    target->finish();
}

void GRPCGunStream::failed(std::exception_ptr error) { fail(std::move(error), false); }

void GRPCGunStream::responseHead(std::exception_ptr error, const std::vector<HTTP2HeaderField>& fields) {
    hasAnswered_ = true;
    if (answerWatch_) answerWatch_->cancel();
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const HTTP2Error& e) {
            // The endpoint's abort reports a reset stream.
            if (e.kind() == HTTP2Error::Case::streamReset) return;
        } catch (...) {
        }
        fail(error, true);
        return;
    }
    try {
        if (grpcgun::checkResponseHead(fields)) verdict_ = nullptr;
    } catch (...) {
        fail(std::current_exception(), true);
    }
}

void GRPCGunStream::trailers(const std::vector<HTTP2HeaderField>& fields) {
    if (auto verdict = grpcgun::trailerVerdict(fields)) verdict_ = std::make_exception_ptr(*verdict);
    else verdict_ = nullptr;
}

} // namespace muvelo

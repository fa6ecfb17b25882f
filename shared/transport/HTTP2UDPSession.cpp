#include "shared/transport/HTTP2UDPSession.h"

#include "platform/foundation/Error.h"
#include "platform/runtime/Clock.h"
#include "shared/protocols/http2/HPACK.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/http3/HTTP3ProxyError.h"
#include "shared/protocols/http3/HTTPCapsule.h"

#include <atomic>

namespace muvelo {

namespace {

constexpr uint64_t datagramCapsuleType = 0x00;

enum class Outcome { noUDP, authentication, destinationOnly };

Outcome judge(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HTTP2Error& e) {
        if (e.kind() == HTTP2Error::Case::connectUDPUnsupported) return Outcome::noUDP;
    } catch (const HTTP2ConnectError& e) {
        if (e.kind() == HTTP2ConnectError::Case::authenticationRequired ||
            e.kind() == HTTP2ConnectError::Case::authenticationFailed)
            return Outcome::authentication;
        if (e.kind() == HTTP2ConnectError::Case::refused &&
            (e.status() == 400 || e.status() == 405 || e.status() == 501))
            return Outcome::noUDP;
    } catch (...) {
    }
    return Outcome::destinationOnly;
}

} // namespace

// The receiving side of one destination's stream; the HTTP/2 session calls it on its queue.
class HTTP2UDPSession::DatagramEndpoint : public HTTP2StreamEndpoint {
public:
    DatagramEndpoint(std::weak_ptr<HTTP2UDPSession> owner, Key key, std::shared_ptr<Destination> destination,
                     uint32_t streamID)
        : owner_(std::move(owner)), key_(std::move(key)), destination_(std::move(destination)), streamID_(streamID) {}

    void deliver(Bytes bytes, std::function<void()> completion) override {
        if (unreadable_) {
            completion();
            return;
        }
        std::vector<Bytes> payloads;
        try {
            payloads = reader_.feed(bytes);
        } catch (...) {
            // The stream cannot be read any further: reset it, which gives its slot back, rather than
            // leave it open and counted until the whole session ends.
            unreadable_ = true;
            if (auto owner = owner_.lock()) {
                owner->forget(key_, destination_.get());
                owner->session_->cancel(streamID_);
            }
            completion();
            return;
        }
        for (auto& payload : payloads) {
            auto owner = owner_.lock();
            if (!owner) break;
            Receiver receiver;
            {
                std::lock_guard guard(owner->lock_);
                receiver = owner->receiver_;
            }
            if (receiver) receiver(std::move(payload), key_.host, key_.port);
        }
        completion();
    }
    void finish() override { ended(); }
    void abort(std::exception_ptr) override { ended(); }

private:
    void ended() {
        if (auto owner = owner_.lock()) owner->forget(key_, destination_.get());
    }

    const std::weak_ptr<HTTP2UDPSession> owner_;
    const Key key_;
    const std::shared_ptr<Destination> destination_;
    const uint32_t streamID_;
    HTTPCapsuleReader reader_;
    bool unreadable_ = false;
};

HTTP2UDPSession::HTTP2UDPSession(std::shared_ptr<HTTP2Session> session, std::string authority,
                                 std::optional<std::string> username, std::optional<std::string> password,
                                 double timeout, Log log)
    : session_(std::move(session)), authority_(std::move(authority)), username_(std::move(username)),
      password_(std::move(password)), timeout_(timeout), log_(std::move(log)) {}

std::shared_ptr<HTTP2UDPSession> HTTP2UDPSession::make(std::shared_ptr<HTTP2Session> session, std::string authority,
                                                       std::optional<std::string> username,
                                                       std::optional<std::string> password, double timeout, Log log) {
    auto udp = std::make_shared<HTTP2UDPSession>(session, std::move(authority), std::move(username),
                                                 std::move(password), timeout, std::move(log));
    // Held weakly: the HTTP/2 session must not keep a UDP session its users dropped alive.
    std::weak_ptr<HTTP2UDPSession> weak = udp;
    const bool registered = session->onEnd([weak] {
        if (auto udp = weak.lock()) udp->end(std::make_exception_ptr(HTTP2Error::connectionClosed()));
    });
    if (!registered) udp->end(std::make_exception_ptr(HTTP2Error::connectionClosed()));
    return udp;
}

void HTTP2UDPSession::setReceiver(Receiver receiver) {
    std::lock_guard guard(lock_);
    receiver_ = std::move(receiver);
}

void HTTP2UDPSession::setEndHandler(EndHandler handler) {
    std::exception_ptr reason;
    {
        std::lock_guard guard(lock_);
        if (!endReason_) {
            ender_ = std::move(handler);
            return;
        }
        reason = endReason_;
    }
    if (handler) handler(reason);
}

void HTTP2UDPSession::send(const Bytes& payload, const std::string& host, std::uint16_t port) {
    if (payload.size() > maximumPayload)
        throw HTTP3ProxyError::datagramTooLarge(static_cast<int64_t>(payload.size()));
    Key key{host, port};
    std::shared_ptr<Destination> opening;
    uint32_t streamID = 0;
    {
        std::lock_guard guard(lock_);
        if (endReason_) std::rethrow_exception(endReason_);
        auto found = destinations_.find(key);
        if (found == destinations_.end()) {
            opening = std::make_shared<Destination>();
            opening->waiting.push_back(payload);
            destinations_.emplace(key, opening);
        } else {
            Destination& destination = *found->second;
            switch (destination.state) {
            case Destination::State::opening:
                if (destination.waiting.size() < maximumWaiting) destination.waiting.push_back(payload);
                return;
            case Destination::State::refused: return;
            case Destination::State::open: streamID = destination.streamID; break;
            }
        }
    }
    if (opening) {
        openDestination(std::move(key), std::move(opening));
    } else {
        sendCapsule(streamID, payload);
    }
}

void HTTP2UDPSession::sendCapsule(uint32_t streamID, const Bytes& payload) {
    // Context ID 0, then the payload; no back-pressure on datagrams.
    Bytes value;
    value.reserve(payload.size() + 1);
    value.push_back(0x00);
    value.insert(value.end(), payload.begin(), payload.end());
    session_->send(streamID, encodeCapsule(datagramCapsuleType, value), [](std::exception_ptr) {});
}

bool HTTP2UDPSession::sendsCredentials() const { return username_ && !username_->empty(); }

std::vector<HTTP2HeaderField> HTTP2UDPSession::request(const Key& key) const {
    std::vector<HTTP2HeaderField> fields = {{":method", "CONNECT"},
                                            {":protocol", "connect-udp"},
                                            {":scheme", "https"},
                                            {":authority", authority_},
                                            {":path", connectUDPPath(key.host, key.port)},
                                            {"capsule-protocol", "?1"}};
    if (sendsCredentials()) {
        const std::optional<std::string> password = password_ ? password_ : std::string();
        fields.push_back({"proxy-authorization", "Basic " + *basicAuthorizationValue(username_, password)});
    }
    return fields;
}

void HTTP2UDPSession::openDestination(Key key, std::shared_ptr<Destination> destination) {
    if (!session_->peerAllowsExtendedConnect()) {
        destinationFailed(key, destination, std::make_exception_ptr(HTTP2Error::connectUDPUnsupported()));
        return;
    }
    bool spare = false;
    {
        std::lock_guard guard(lock_);
        spare = spareReservation_;
        spareReservation_ = false;
    }
    if (!spare && !session_->reserveStream()) {
        destinationFailed(key, destination, std::make_exception_ptr(HTTP2Error::noStreamAvailable()));
        return;
    }
    std::weak_ptr<HTTP2UDPSession> weak = weak_from_this();
    std::shared_ptr<HTTP2Session> session = session_;
    session_->openStream(request(key), false,
                         [weak, session, key, destination](std::exception_ptr error, std::optional<HTTP2Stream> stream) {
                             auto self = weak.lock();
                             if (!self) {
                                 if (stream) session->cancel(stream->id());
                                 return;
                             }
                             if (error || !stream) {
                                 self->destinationFailed(
                                     key, destination,
                                     error ? error : std::make_exception_ptr(HTTP2Error::noStreamAvailable()));
                                 return;
                             }
                             self->awaitHead(key, destination, stream->id());
                         });
}

void HTTP2UDPSession::awaitHead(Key key, std::shared_ptr<Destination> destination, uint32_t streamID) {
    // The first of the response head and the deadline decides; the stream is reset on every failure.
    auto decided = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<HTTP2UDPSession> weak = weak_from_this();
    std::shared_ptr<HTTP2Session> session = session_;
    const bool credentials = sendsCredentials();
    platform::runtime::WorkItem deadline([weak, session, key, destination, streamID, decided] {
        if (decided->exchange(true)) return;
        session->cancel(streamID);
        if (auto self = weak.lock())
            self->destinationFailed(key, destination, std::make_exception_ptr(HTTP2ConnectError::timedOut()));
    });
    session_->awaitResponse(streamID, [weak, session, key, destination, streamID, decided, deadline,
                                       credentials](std::exception_ptr error, HTTP2Session::Fields fields) {
        if (decided->exchange(true)) return;
        deadline.cancel();
        if (!error) {
            try {
                checkConnectResponse(fields, credentials);
            } catch (...) {
                error = std::current_exception();
            }
        }
        auto self = weak.lock();
        if (error || !self) {
            session->cancel(streamID);
            if (self) self->destinationFailed(key, destination, error);
            return;
        }
        self->destinationOpened(key, destination, streamID);
    });
    session_->queue().asyncAfter(platform::runtime::Seconds(timeout_ > 0 ? timeout_ : 0), deadline);
}

void HTTP2UDPSession::destinationOpened(const Key& key, const std::shared_ptr<Destination>& destination,
                                        uint32_t streamID) {
    std::vector<Bytes> waiting;
    bool current = false;
    {
        std::lock_guard guard(lock_);
        auto found = destinations_.find(key);
        current = !endReason_ && found != destinations_.end() && found->second == destination &&
                  destination->state == Destination::State::opening;
        if (current) {
            waiting = std::move(destination->waiting);
            destination->waiting.clear();
            destination->state = Destination::State::open;
            destination->streamID = streamID;
        }
    }
    if (!current) {
        // Ended, closed or replaced while the stream came up.
        session_->cancel(streamID);
        return;
    }
    session_->attachEndpoint(streamID, std::make_shared<DatagramEndpoint>(weak_from_this(), key, destination, streamID));
    for (const Bytes& payload : waiting) sendCapsule(streamID, payload);
}

void HTTP2UDPSession::destinationFailed(const Key& key, const std::shared_ptr<Destination>& destination,
                                        std::exception_ptr error) {
    switch (judge(error)) {
    case Outcome::noUDP:
        if (log_) log_("CONNECT-UDP to " + authority_ + ": the server carries no UDP (" + exceptionText(error) + ")");
        end(std::make_exception_ptr(HTTP2Error::connectUDPUnsupported()));
        return;
    case Outcome::authentication: end(error); return;
    case Outcome::destinationOnly: break;
    }
    if (log_) log_("CONNECT-UDP to " + key.host + ":" + std::to_string(key.port) + " refused: " + exceptionText(error));
    std::lock_guard guard(lock_);
    auto found = destinations_.find(key);
    if (found != destinations_.end() && found->second == destination) {
        destination->state = Destination::State::refused;
        destination->waiting.clear();
    }
}

void HTTP2UDPSession::forget(const Key& key, const Destination* destination) {
    std::lock_guard guard(lock_);
    auto found = destinations_.find(key);
    if (found != destinations_.end() && found->second.get() == destination) destinations_.erase(found);
}

std::vector<uint32_t> HTTP2UDPSession::collectOpenStreams(bool& spare) {
    std::vector<uint32_t> streams;
    for (const auto& [key, destination] : destinations_)
        if (destination->state == Destination::State::open) streams.push_back(destination->streamID);
    destinations_.clear();
    spare = spareReservation_;
    spareReservation_ = false;
    return streams;
}

void HTTP2UDPSession::letGo(const std::vector<uint32_t>& streams, bool spare) {
    for (uint32_t id : streams) session_->cancel(id);
    if (spare) session_->releaseStream();
}

void HTTP2UDPSession::end(std::exception_ptr reason) {
    EndHandler ender;
    std::vector<uint32_t> streams;
    bool spare = false;
    {
        std::lock_guard guard(lock_);
        if (endReason_) return;
        endReason_ = reason;
        ender = std::move(ender_);
        ender_ = nullptr;
        streams = collectOpenStreams(spare);
    }
    letGo(streams, spare);
    if (ender) ender(reason);
}

void HTTP2UDPSession::close() {
    std::vector<uint32_t> streams;
    bool spare = false;
    {
        std::lock_guard guard(lock_);
        receiver_ = nullptr;
        ender_ = nullptr;
        if (!endReason_) endReason_ = std::make_exception_ptr(HTTP2Error::connectionClosed());
        streams = collectOpenStreams(spare);
    }
    letGo(streams, spare);
}

} // namespace muvelo

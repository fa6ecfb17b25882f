#include "shared/transport/AnyTLSSession.h"

#include "platform/runtime/Continuation.h"
#include "shared/network/ServerTLSAlert.h"
#include "shared/protocols/anytls/AnyTLSError.h"
#include "shared/protocols/http2/LossyUTF8.h"

#include <algorithm>
#include <cmath>
#include <variant>

namespace muvelo {

namespace net = platform::net;
namespace rt = platform::runtime;

namespace {

std::exception_ptr closedWith(std::string text) {
    return std::make_exception_ptr(AnyTLSError::sessionClosed(std::move(text)));
}

// `item` on `queue` once `seconds` have passed on `clock`'s uptime.
std::shared_ptr<rt::ScheduledWake> armOn(rt::Clock& clock, const rt::SerialQueue& queue, const rt::WorkItem& item,
                                         double seconds) {
    return clock.schedule(rt::ClockKind::uptime, clock.deadlineAfter(rt::ClockKind::uptime, rt::Seconds(seconds)),
                          queue.executor(), [item] { item.perform(); });
}

std::string_view asText(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

} // namespace

AnyTLSSession::AnyTLSSession(std::shared_ptr<net::Connection> connection, Context context, std::string password,
                             std::optional<std::string> client, rt::SerialQueue queue, rt::Clock& clock)
    : queue_(std::move(queue)), clock_(clock), connection_(std::move(connection)), context_(std::move(context)),
      password_(std::move(password)), client_(std::move(client)) {}

std::shared_ptr<AnyTLSSession> AnyTLSSession::make(std::shared_ptr<net::Connection> connection, Context context,
                                                   std::string password, std::optional<std::string> client,
                                                   std::optional<rt::SerialQueue> queue, rt::Clock& clock) {
    rt::SerialQueue chosen = queue ? std::move(*queue) : connection->makeSameThreadQueue(queueLabel);
    return std::shared_ptr<AnyTLSSession>(new AnyTLSSession(std::move(connection), std::move(context),
                                                            std::move(password), std::move(client), std::move(chosen), clock));
}

void AnyTLSSession::onQueue(std::function<void(AnyTLSSession&)> work) {
    queue_.async([self = shared_from_this(), work = std::move(work)] { work(*self); });
}

// ---- the owner's view, under the lock ----

bool AnyTLSSession::isClosed() {
    std::lock_guard guard(lock_);
    return closed_;
}

bool AnyTLSSession::isBusy() {
    std::lock_guard guard(lock_);
    return busy_;
}

bool AnyTLSSession::takeIfFree() {
    std::lock_guard guard(lock_);
    if (closed_ || busy_) return false;
    busy_ = true;
    return true;
}

void AnyTLSSession::setIdleHandler(std::function<void()> handler) {
    std::lock_guard guard(lock_);
    if (!closed_) idleHandler_ = std::move(handler);
}

std::exception_ptr AnyTLSSession::addEndHandler(std::function<void(std::exception_ptr)> handler) {
    std::lock_guard guard(lock_);
    if (closed_) return endReasonUnderLock_ ? endReasonUnderLock_ : closedWith("closed");
    endHandlers_.push_back(std::move(handler));
    return nullptr;
}

// ---- starting, writing, reading ----

void AnyTLSSession::start() {
    onQueue([](AnyTLSSession& self) { self.startOnQueue(); });
}

void AnyTLSSession::startOnQueue() {
    if (endReason_) return;
    std::weak_ptr<AnyTLSSession> weak = weak_from_this();
    connection_->setStateUpdateHandler([weak, queue = queue_](net::ConnectionState state) {
        if (state.kind == net::ConnectionState::Kind::failed) {
            const net::NWError error = state.error.value_or(net::NWError::posix(0));
            queue.async([weak, error] {
                if (auto self = weak.lock()) self->connectionFailed(error);
            });
        } else if (state.kind == net::ConnectionState::Kind::cancelled) {
            queue.async([weak] {
                if (auto self = weak.lock()) self->end(closedWith("closed"));
            });
        }
    });
    const std::int64_t padding = context_.paddingScheme.authenticationPadding();
    // Write 0, which no scheme pads.
    write(AnyTLSFraming::authentication(password_, padding));
    receiveNext();
}

void AnyTLSSession::write(Bytes bytes, std::function<void(std::exception_ptr)> completion) {
    const std::int64_t index = writes_++;
    // Past the padded writes the frames leave in the buffer they were made in.
    std::vector<Bytes> packets;
    if (AnyTLSPaddingScheme::pads(index, context_.paddingScheme.stop, context_.paddingScheme.rules))
        packets = AnyTLSPaddingScheme::packets(bytes, index, context_.paddingScheme.stop, context_.paddingScheme.rules);
    else
        packets.push_back(std::move(bytes));
    if (packets.empty()) {
        if (completion) completion(nullptr);
        return;
    }
    std::weak_ptr<AnyTLSSession> weak = weak_from_this();
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const bool last = i + 1 == packets.size();
        std::function<void(std::exception_ptr)> passOn = last ? completion : nullptr;
        connection_->send(std::move(packets[i]), net::ContentContext::defaultMessage, true,
                          [weak, queue = queue_, passOn = std::move(passOn)](std::optional<net::NWError> error) {
                              std::exception_ptr failed;
                              if (error) failed = closedWith(error->readableText());
                              if (!failed && !passOn) return;
                              queue.async([weak, failed, passOn] {
                                  if (failed) {
                                      if (auto self = weak.lock()) self->end(failed);
                                  }
                                  if (passOn) passOn(failed);
                              });
                          });
    }
}

void AnyTLSSession::writeFrame(AnyTLSCommand command, std::uint32_t streamID) {
    write(*AnyTLSFraming::encodeFrame(command, streamID));
}

void AnyTLSSession::receiveNext() {
    if (receiving_ || endReason_) return;
    receiving_ = true;
    std::weak_ptr<AnyTLSSession> weak = weak_from_this();
    connection_->receive(1, readSize,
                         [weak, queue = queue_](std::optional<Bytes> data, std::optional<net::ContentContext>,
                                                bool isComplete, std::optional<net::NWError> error) {
                             queue.async([weak, data = std::move(data), isComplete, error]() mutable {
                                 if (auto self = weak.lock()) self->received(std::move(data), isComplete, error);
                             });
                         });
}

void AnyTLSSession::received(std::optional<Bytes> data, bool isComplete, std::optional<net::NWError> error) {
    receiving_ = false;
    if (data && !data->empty()) reader_.append(*data);
    if (error) {
        connectionEnd_ = error;
    } else if (isComplete) {
        connectionEnd_ = std::optional<net::NWError>();
    }
    drain();
}

// What a frame's header alone shows is not the server's protocol: a command no server sends, or a stream
// this client never opened (frames of a stream that has ended may still be on their way). It is judged
// before the payload is waited for, so that bytes that are no frame end the session at once.
std::exception_ptr AnyTLSSession::headerFault(std::uint8_t command, std::uint32_t streamID) const {
    if (command > static_cast<std::uint8_t>(AnyTLSCommand::serverSettings))
        return std::make_exception_ptr(AnyTLSError::malformedFrame("command " + std::to_string(command)));
    const bool streamCommand = command == static_cast<std::uint8_t>(AnyTLSCommand::push) ||
                               command == static_cast<std::uint8_t>(AnyTLSCommand::fin) ||
                               command == static_cast<std::uint8_t>(AnyTLSCommand::synAck);
    if (streamCommand && (streamID == 0 || streamID >= nextStreamID_)) {
        return std::make_exception_ptr(AnyTLSError::malformedFrame("command " + std::to_string(command) +
                                                                   " for stream " + std::to_string(streamID) +
                                                                   ", which was never opened"));
    }
    return nullptr;
}

void AnyTLSSession::drain() {
    if (delivering_) return;
    while (!endReason_) {
        if (const auto header = reader_.nextHeader()) {
            if (auto fault = headerFault(header->first, header->second)) return end(fault);
        }
        auto frame = reader_.next();
        if (!frame) break;
        ++framesReceived_;
        cancelFirstAnswerWatch();
        handleFrame(*frame);
        if (delivering_) return;
    }
    if (delivering_ || endReason_) return;
    if (!connectionEnd_) {
        receiveNext();
        return;
    }
    if (!*connectionEnd_) {
        // A frame cut by the close is a reply cut short, whatever came before it.
        if (reader_.buffered() > 0) return end(closedWith("closed by the server inside a frame"));
        end(framesReceived_ == 0 ? std::make_exception_ptr(AnyTLSError::authenticationRejected())
                                 : closedWith("closed by the server"));
        return;
    }
    connectionFailed(**connectionEnd_);
}

void AnyTLSSession::connectionFailed(const net::NWError& error) {
    if (error.domain == net::NWError::Domain::tls && ServerTLSAlert::isKnownStatus(error.code)) {
        end(std::make_exception_ptr(ServerTLSAlert(error.code)));
        return;
    }
    end(closedWith(error.readableText()));
}

// ---- streams ----

void AnyTLSSession::open(std::shared_ptr<SessionStreamEndpoint> endpoint, std::string host, std::uint16_t port,
                         double confirmWithin, std::function<void(std::exception_ptr, std::uint32_t)> completion) {
    onQueue([endpoint = std::move(endpoint), host = std::move(host), port, confirmWithin,
             completion = std::move(completion)](AnyTLSSession& self) mutable {
        self.openOnQueue(std::move(endpoint), host, port, confirmWithin, completion);
    });
}

asio::awaitable<std::uint32_t> AnyTLSSession::open(std::shared_ptr<AnyTLSSession> session,
                                                   std::shared_ptr<SessionStreamEndpoint> endpoint, std::string host,
                                                   std::uint16_t port, double confirmWithin) {
    auto body = [&](rt::Continuation<std::uint32_t> continuation) {
        session->open(std::move(endpoint), std::move(host), port, confirmWithin,
                      [continuation](std::exception_ptr error, std::uint32_t id) {
                          error ? continuation.resume(error) : continuation.resume(id);
                      });
    };
    auto opened = rt::withCheckedContinuation<std::uint32_t>(std::move(body), "AnyTLSSession::open");
    co_return co_await std::move(opened);
}

void AnyTLSSession::openOnQueue(std::shared_ptr<SessionStreamEndpoint> endpoint, const std::string& host,
                                std::uint16_t port, double confirmWithin,
                                const std::function<void(std::exception_ptr, std::uint32_t)>& completion) {
    if (endReason_) {
        completion(endReason_, 0);
        return;
    }
    if (stream_) {
        completion(std::make_exception_ptr(AnyTLSError::bridgeFailed("the session already carries a stream")), 0);
        return;
    }
    const std::uint32_t id = nextStreamID_++;
    auto opening = AnyTLSFraming::streamOpening(id, host, port);
    if (!opening) {
        becomeIdle();
        completion(std::make_exception_ptr(AnyTLSError::destinationNameTooLong()), 0);
        return;
    }
    if (!settingsSent_) {
        settingsSent_ = true;
        if (framesReceived_ == 0) firstAnswerWithin_ = confirmWithin;
        const Bytes settings =
            AnyTLSFraming::settingsText(AnyTLSPaddingScheme::digest(context_.paddingScheme.text), client_);
        Bytes framed = *AnyTLSFraming::encodeFrame(AnyTLSCommand::settings, 0, settings);
        framed.insert(framed.end(), opening->begin(), opening->end());
        opening = std::move(framed);
    }
    stream_ = Stream{id, std::move(endpoint), false, false, {}};
    write(std::move(*opening));
    startConfirmationTimer(id, confirmWithin);
    // A server that confirms streams answers before any data: the stream is granted on that answer.
    if (serverVersion_ >= 2) {
        stream_->grant = completion;
        return;
    }
    completion(nullptr, id);
}

void AnyTLSSession::grantStream() {
    if (!stream_ || !stream_->grant) return;
    auto grant = std::exchange(stream_->grant, nullptr);
    grant(nullptr, stream_->id);
}

void AnyTLSSession::sendStreamData(Bytes bytes, std::uint32_t streamID,
                                   std::function<void(std::exception_ptr)> completion) {
    onQueue([bytes = std::move(bytes), streamID, completion = std::move(completion)](AnyTLSSession& self) mutable {
        if (self.endReason_) {
            if (completion) completion(self.endReason_);
            return;
        }
        if (!self.stream_ || self.stream_->id != streamID) {
            if (completion) completion(closedWith("the stream has ended"));
            return;
        }
        self.write(AnyTLSFraming::pushFrames(bytes, streamID), std::move(completion));
        self.watchFirstAnswer();
    });
}

void AnyTLSSession::finishStream(std::uint32_t streamID) {
    onQueue([streamID](AnyTLSSession& self) {
        if (self.stream_ && self.stream_->id == streamID) self.releaseStream(streamID, self.stream_->serverFinished);
    });
}

void AnyTLSSession::releaseStream(std::uint32_t streamID, bool serverFinished) {
    stream_.reset();
    cancelConfirmationTimer();
    if (!endReason_ && !serverFinished) writeFrame(AnyTLSCommand::fin, streamID);
    becomeIdle();
}

void AnyTLSSession::startConfirmationTimer(std::uint32_t streamID, double seconds) {
    cancelConfirmationTimer();
    std::weak_ptr<AnyTLSSession> weak = weak_from_this();
    rt::WorkItem item([weak, streamID, seconds] {
        auto self = weak.lock();
        if (!self) return;
        self->confirmation_.reset();
        self->confirmationWake_.reset();
        if (!self->stream_ || self->stream_->id != streamID || self->stream_->confirmed) return;
        // A server of version 1 never confirms; only one that said it does is held to it.
        if (self->serverVersion_ < 2) return;
        self->end(std::make_exception_ptr(AnyTLSError::streamNotConfirmed(static_cast<std::int64_t>(std::round(seconds)))));
    });
    confirmation_ = item;
    confirmationWake_ = armOn(clock_, queue_, item, std::max(1.0, seconds));
}

void AnyTLSSession::cancelConfirmationTimer() {
    if (confirmation_) confirmation_->cancel();
    confirmation_.reset();
    if (confirmationWake_) confirmationWake_->cancel();
    confirmationWake_.reset();
}

void AnyTLSSession::watchFirstAnswer() {
    if (!firstAnswerWithin_ || firstAnswer_ || framesReceived_ > 0) return;
    const double seconds = *firstAnswerWithin_;
    std::weak_ptr<AnyTLSSession> weak = weak_from_this();
    rt::WorkItem item([weak, seconds] {
        auto self = weak.lock();
        if (!self || !self->firstAnswerWithin_ || self->framesReceived_ > 0) return;
        self->end(std::make_exception_ptr(AnyTLSError::unanswered(static_cast<std::int64_t>(std::round(seconds)))));
    });
    firstAnswer_ = item;
    firstAnswerWake_ = armOn(clock_, queue_, item, std::max(1.0, seconds));
}

void AnyTLSSession::cancelFirstAnswerWatch() {
    firstAnswerWithin_.reset();
    if (firstAnswer_) firstAnswer_->cancel();
    firstAnswer_.reset();
    if (firstAnswerWake_) firstAnswerWake_->cancel();
    firstAnswerWake_.reset();
}

void AnyTLSSession::becomeIdle() {
    if (endReason_) return;
    std::function<void()> handler;
    {
        std::lock_guard guard(lock_);
        busy_ = false;
        handler = idleHandler_;
    }
    if (handler) handler();
}

void AnyTLSSession::releaseIfIdle() {
    onQueue([](AnyTLSSession& self) {
        if (!self.stream_) self.becomeIdle();
    });
}

void AnyTLSSession::close() {
    onQueue([](AnyTLSSession& self) { self.closeOnQueue(); });
}

void AnyTLSSession::closeOnQueue() { end(closedWith("closed")); }

// ---- frames ----

void AnyTLSSession::handleFrame(const AnyTLSFrame& frame) {
    const bool current = stream_ && stream_->id == frame.streamID;
    switch (frame.command) {
    case static_cast<std::uint8_t>(AnyTLSCommand::waste):
    case static_cast<std::uint8_t>(AnyTLSCommand::heartResponse):
        return;
    case static_cast<std::uint8_t>(AnyTLSCommand::push): {
        if (!current || stream_->serverFinished || frame.payload.empty()) return;
        // Data before the confirmation answers for it.
        grantStream();
        delivering_ = true;
        std::weak_ptr<AnyTLSSession> weak = weak_from_this();
        stream_->endpoint->deliver(frame.payload, [weak, queue = queue_] {
            queue.async([weak] {
                auto self = weak.lock();
                if (!self) return;
                self->delivering_ = false;
                self->drain();
            });
        });
        return;
    }
    case static_cast<std::uint8_t>(AnyTLSCommand::fin):
        if (!current || stream_->serverFinished) return;
        grantStream();
        stream_->serverFinished = true;
        stream_->endpoint->finish();
        return;
    case static_cast<std::uint8_t>(AnyTLSCommand::synAck): {
        if (!current || stream_->confirmed) return;
        stream_->confirmed = true;
        cancelConfirmationTimer();
        if (frame.payload.empty()) return grantStream();
        const auto refusal = std::make_exception_ptr(AnyTLSError::streamRefused(lossyUTF8(frame.payload)));
        const auto endpoint = stream_->endpoint;
        const bool serverFinished = stream_->serverFinished;
        // An opening still waiting hears the refusal itself; the endpoint was never handed the stream.
        if (auto grant = std::exchange(stream_->grant, nullptr)) grant(refusal, 0);
        else endpoint->abort(refusal);
        releaseStream(frame.streamID, serverFinished);
        return;
    }
    case static_cast<std::uint8_t>(AnyTLSCommand::alert): {
        const std::string text = lossyUTF8(frame.payload);
        if (context_.log) context_.log("AnyTLS server for " + context_.name + " ended a session: " + text);
        end(std::make_exception_ptr(AnyTLSError::alert(text)));
        return;
    }
    case static_cast<std::uint8_t>(AnyTLSCommand::updatePaddingScheme):
        handlePaddingScheme(frame.payload);
        return;
    case static_cast<std::uint8_t>(AnyTLSCommand::heartRequest):
        writeFrame(AnyTLSCommand::heartResponse, frame.streamID);
        return;
    case static_cast<std::uint8_t>(AnyTLSCommand::serverSettings):
        serverVersion_ = AnyTLSFraming::serverVersion(frame.payload).value_or(1);
        return;
    case static_cast<std::uint8_t>(AnyTLSCommand::syn):
    case static_cast<std::uint8_t>(AnyTLSCommand::settings):
        end(std::make_exception_ptr(AnyTLSError::malformedFrame("the server sent a client's command (" +
                                                                std::to_string(frame.command) + ")")));
        return;
    default:
        end(std::make_exception_ptr(AnyTLSError::malformedFrame("command " + std::to_string(frame.command))));
        return;
    }
}

void AnyTLSSession::handlePaddingScheme(const Bytes& payload) {
    const std::string prefix = "AnyTLS server for " + context_.name + " sent a padding scheme ";
    if (lossyUTF8(payload) != asText(payload)) {
        if (context_.log) context_.log(prefix + "that does not read; keeping the one in use");
        return;
    }
    auto read = AnyTLSPaddingScheme::read(asText(payload));
    if (auto* rejection = std::get_if<AnyTLSPaddingScheme::Rejection>(&read)) {
        if (context_.log) {
            context_.log(prefix + std::string(AnyTLSPaddingScheme::rejectionText(*rejection)) +
                         "; keeping the one in use");
        }
        return;
    }
    auto& scheme = std::get<AnyTLSPaddingScheme>(read);
    if (context_.log) {
        context_.log(prefix + "(md5 " + AnyTLSPaddingScheme::digest(scheme.text) + "); the next sessions use it");
    }
    if (context_.onPaddingScheme) context_.onPaddingScheme(std::move(scheme));
}

// ---- the end ----

void AnyTLSSession::end(std::exception_ptr reason) {
    if (endReason_) return;
    endReason_ = reason;
    cancelConfirmationTimer();
    cancelFirstAnswerWatch();
    connection_->cancel();
    auto stream = std::move(stream_);
    stream_.reset();
    if (stream && stream->grant) stream->grant(reason, 0);
    else if (stream && !stream->serverFinished) stream->endpoint->abort(reason);
    std::vector<std::function<void(std::exception_ptr)>> handlers;
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        endReasonUnderLock_ = reason;
        idleHandler_ = nullptr;
        handlers.swap(endHandlers_);
    }
    for (auto& handler : handlers) handler(reason);
}

// ---- the carrier ----

void AnyTLSStreamCarrier::send(Bytes bytes, std::function<void(std::exception_ptr)> completion) {
    session_->sendStreamData(std::move(bytes), streamID_, std::move(completion));
}

void AnyTLSStreamCarrier::finish() { session_->finishStream(streamID_); }

} // namespace muvelo

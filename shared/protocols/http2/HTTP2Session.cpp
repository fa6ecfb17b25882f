#include "shared/protocols/http2/HTTP2Session.h"

#include "platform/runtime/Continuation.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/TaskGroup.h"
#include "shared/network/ServerTLSAlert.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/http2/HeaderCompressionError.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>

namespace muvelo {

namespace net = platform::net;
namespace rt = platform::runtime;

struct HTTP2Session::Stream {
    struct Send {
        Bytes bytes;
        std::size_t offset = 0;
        bool endStream = false;
        std::function<void(std::exception_ptr)> completion;
    };

    uint32_t id = 0;
    int64_t sendWindow = 0;
    int64_t receiveWindow = 0;
    int64_t taken = 0;
    // Vectors, not deques: an idle stream keeps no block for them (a stream has a send or two at most).
    std::vector<Send> pending;
    bool localEnded = false;
    bool remoteEnded = false;
    bool hasResponse = false;
    std::optional<Fields> responseFields;
    ResponseWaiter responseWaiter;
    std::function<void(Fields)> trailersHandler;
    std::shared_ptr<HTTP2StreamEndpoint> endpoint;
    std::vector<std::pair<Bytes, int64_t>> early;
    bool earlyEnd = false;
};

namespace {

std::exception_ptr connectionFailure(uint32_t code, std::string text) {
    return std::make_exception_ptr(HTTP2Error::connectionError(code, std::move(text)));
}

std::exception_ptr connectionClosedError() { return std::make_exception_ptr(HTTP2Error::connectionClosed()); }

// A TLS alert that refuses the client keeps its own error; anything else is the given fallback.
std::exception_ptr transportError(const net::NWError& error, std::exception_ptr otherwise) {
    if (error.domain == net::NWError::Domain::tls && ServerTLSAlert::isKnownStatus(error.code))
        return std::make_exception_ptr(ServerTLSAlert(error.code));
    return otherwise;
}

} // namespace

void HTTP2Stream::send(Bytes bytes, std::function<void(std::exception_ptr)> completion) {
    session_->send(id_, std::move(bytes), std::move(completion));
}

void HTTP2Stream::finish() { session_->finish(id_); }

HTTP2Session::HTTP2Session(std::shared_ptr<net::Connection> connection, Tuning tuning,
                           std::function<void(std::string)> log, rt::SerialQueue queue)
    : queue_(std::move(queue)), connection_(std::move(connection)), tuning_(std::move(tuning)), log_(std::move(log)),
      frames_(16384), decoder_(tuning_.maxHeaderListSize) {}

std::shared_ptr<HTTP2Session> HTTP2Session::make(std::shared_ptr<net::Connection> connection, Tuning tuning,
                                                 std::function<void(std::string)> log, rt::SerialQueue queue) {
    return std::shared_ptr<HTTP2Session>(
        new HTTP2Session(std::move(connection), std::move(tuning), std::move(log), std::move(queue)));
}

void HTTP2Session::onQueue(std::function<void(HTTP2Session&)> work) {
    queue_.async([self = shared_from_this(), work = std::move(work)] { work(*self); });
}

// ---- starting, writing, receiving ----

void HTTP2Session::start(std::function<void(std::exception_ptr)> settingsArrived) {
    onQueue([settingsArrived = std::move(settingsArrived)](HTTP2Session& self) mutable {
        self.startOnQueue(std::move(settingsArrived));
    });
}

void HTTP2Session::startOnQueue(std::function<void(std::exception_ptr)> settingsArrived) {
    if (endReason_) {
        if (settingsArrived) settingsArrived(endReason_);
        return;
    }
    settingsArrived_ = std::move(settingsArrived);
    std::weak_ptr<HTTP2Session> weak = weak_from_this();
    connection_->setStateUpdateHandler([weak, queue = queue_](net::ConnectionState state) {
        queue.async([weak, state] {
            if (auto self = weak.lock()) self->stateChanged(state);
        });
    });
    Bytes opening = HTTP2Frame::connectionPreface();
    HTTP2Frame::appendEncoded(opening, HTTP2Frame::settings({
                                           {HTTP2PeerSettings::enablePushID, 0},
                                           {HTTP2PeerSettings::initialWindowSizeID,
                                            static_cast<uint32_t>(tuning_.streamWindow)},
                                           {HTTP2PeerSettings::maxHeaderListSizeID,
                                            static_cast<uint32_t>(tuning_.maxHeaderListSize)},
                                       }));
    if (tuning_.connectionWindow > 65535) {
        const int64_t increment = tuning_.connectionWindow - 65535;
        HTTP2Frame::appendEncoded(opening, HTTP2Frame::windowUpdate(0, static_cast<uint32_t>(increment)));
        connectionReceiveWindow_ += increment;
    }
    write(std::move(opening));
    receiveNext();
}

asio::awaitable<void> HTTP2Session::startAndAwaitSettings(std::shared_ptr<HTTP2Session> session, double timeout) {
    auto settled = std::make_shared<std::atomic<bool>>(false);
    // Each awaitable is made in its own statement: g++ 12 may destroy the argument temporaries of an
    // awaited call twice.
    auto wait = [session, settled]() -> asio::awaitable<void> {
        std::function<void()> abandon = [session] { session->close(); };
        auto body = [session, settled](rt::Continuation<void> continuation) {
            session->start([continuation, settled](std::exception_ptr error) {
                if (settled->exchange(true)) return;
                error ? continuation.resume(error) : continuation.resume();
            });
        };
        auto arrival = rt::withCheckedContinuation<void>(std::move(body), "startAndAwaitSettings");
        auto cancellable = rt::withCancellationHandler<void>(std::move(abandon), std::move(arrival));
        co_await std::move(cancellable);
    };
    // The deadline only decides; the wait it beats is cancelled, and its handler closes the session. It
    // runs on the clock of the session's queue.
    auto deadline = [timeout, &clock = session->queue().clock()]() -> asio::awaitable<void> {
        if (timeout > 0) {
            auto sleeping = rt::sleepFor(rt::Seconds(timeout), rt::ClockKind::continuous, clock);
            co_await std::move(sleeping);
        }
        throw HTTP2Error::settingsTimeout();
    };
    auto racing = rt::race<void>(std::move(wait), std::move(deadline));
    co_await std::move(racing);
}

void HTTP2Session::write(Bytes bytes, std::function<void(std::exception_ptr)> completion) {
    std::weak_ptr<HTTP2Session> weak = weak_from_this();
    connection_->send(std::move(bytes), net::ContentContext::defaultMessage, true,
                      [weak, queue = queue_, completion = std::move(completion)](std::optional<net::NWError> error) {
                          std::exception_ptr failed;
                          if (error) failed = connectionFailure(HTTP2ErrorCode::internalError, error->readableText());
                          auto done = [weak, failed, completion] {
                              if (failed) {
                                  if (auto self = weak.lock()) self->end(failed, false, 0);
                              }
                              if (completion) completion(failed);
                          };
                          // A connection on the session's own thread completes there already.
                          if (queue.isCurrent()) return done();
                          queue.async(std::move(done));
                      });
}

void HTTP2Session::writeFrame(const HTTP2Frame& frame, std::function<void(std::exception_ptr)> completion) {
    write(HTTP2Frame::encoded(frame), std::move(completion));
}

// SETTINGS and PING answers: each waits in the connection until it is taken. A server that keeps
// asking without reading would grow that queue without end, so past a bound it is sent away.
void HTTP2Session::writeAnswer(const HTTP2Frame& frame) {
    if (unreadAnswers_ >= tuning_.unreadAnswerLimit) {
        throw HTTP2Error::connectionError(HTTP2ErrorCode::enhanceYourCalm,
                                          "over " + std::to_string(tuning_.unreadAnswerLimit) +
                                              " SETTINGS or PING answers the server has not read");
    }
    ++unreadAnswers_;
    std::weak_ptr<HTTP2Session> weak = weak_from_this();
    writeFrame(frame, [weak](std::exception_ptr) {
        if (auto self = weak.lock()) --self->unreadAnswers_;
    });
}

void HTTP2Session::receiveNext() {
    if (receiving_ || endReason_) return;
    receiving_ = true;
    std::weak_ptr<HTTP2Session> weak = weak_from_this();
    connection_->receive(1, 65536,
                         [weak, queue = queue_](std::optional<Bytes> data, std::optional<net::ContentContext>,
                                                bool isComplete, std::optional<net::NWError> error) {
                             // A connection on the session's own thread completes there already.
                             if (queue.isCurrent()) {
                                 if (auto self = weak.lock()) self->received(std::move(data), isComplete, error);
                                 return;
                             }
                             queue.async([weak, data = std::move(data), isComplete, error]() mutable {
                                 if (auto self = weak.lock()) self->received(std::move(data), isComplete, error);
                             });
                         });
}

void HTTP2Session::received(std::optional<Bytes> data, bool isComplete, std::optional<net::NWError> error) {
    receiving_ = false;
    if (endReason_) return;
    if (data && !data->empty()) frames_.append(*data);
    try {
        while (!endReason_) {
            auto frame = frames_.nextFrame();
            if (!frame) break;
            handle(*frame);
        }
        // The windows all the frames of this read opened are used at once, in one write: a stream
        // update and the connection's that came together make no small frame between them.
        if (std::exchange(windowsGrew_, false) && !endReason_) flushAll();
    } catch (const HTTP2Error& failed) {
        const uint32_t code =
            failed.kind() == HTTP2Error::Case::connectionError ? failed.code().rawValue : HTTP2ErrorCode::protocolError;
        end(std::current_exception(), true, code);
        return;
    } catch (const HeaderCompressionError& failed) {
        end(connectionFailure(HTTP2ErrorCode::compressionError, failed.text()), true, HTTP2ErrorCode::compressionError);
        return;
    } catch (const std::exception& failed) {
        end(connectionFailure(HTTP2ErrorCode::protocolError, failed.what()), true, HTTP2ErrorCode::protocolError);
        return;
    }
    if (endReason_) return;
    if (error) {
        end(transportError(*error, connectionClosedError()), false, 0);
        return;
    }
    if (isComplete) {
        end(connectionClosedError(), false, 0);
        return;
    }
    receiveNext();
}

void HTTP2Session::stateChanged(const net::ConnectionState& state) {
    if (state.kind == net::ConnectionState::Kind::failed) {
        const net::NWError error = state.error.value_or(net::NWError::posix(0));
        end(transportError(error, connectionFailure(HTTP2ErrorCode::internalError, error.readableText())), false, 0);
    } else if (state.kind == net::ConnectionState::Kind::cancelled) {
        end(connectionClosedError(), false, 0);
    }
}

// ---- frames ----

void HTTP2Session::handle(HTTP2Frame& frame) {
    if (pendingBlock_) {
        if (frame.type != HTTP2Frame::continuation || frame.streamID != pendingBlock_->streamID) {
            throw HTTP2Error::connectionError(HTTP2ErrorCode::protocolError,
                                              "frame type " + std::to_string(frame.type) + " inside a header block");
        }
        pendingBlock_->block.insert(pendingBlock_->block.end(), frame.payload.begin(), frame.payload.end());
        checkBlockSize(pendingBlock_->block.size());
        if (frame.flags & HTTP2Frame::endHeaders) {
            PendingBlock complete = std::move(*pendingBlock_);
            pendingBlock_.reset();
            handleHeaderBlock(complete.streamID, complete.block, complete.endStream);
        }
        return;
    }
    switch (frame.type) {
    case HTTP2Frame::data:
        handleData(frame);
        break;
    case HTTP2Frame::headers: {
        if (frame.streamID == 0) throw HTTP2Error::connectionError(HTTP2ErrorCode::protocolError, "HEADERS on stream 0");
        const auto fragment = HTTP2Frame::contentPayload(frame.type, frame.flags, frame.payload);
        const bool endStream = (frame.flags & HTTP2Frame::endStream) != 0;
        checkBlockSize(fragment.size());
        Bytes block(fragment.begin(), fragment.end());
        if (frame.flags & HTTP2Frame::endHeaders) {
            handleHeaderBlock(frame.streamID, block, endStream);
        } else {
            pendingBlock_ = PendingBlock{frame.streamID, std::move(block), endStream};
        }
        break;
    }
    case HTTP2Frame::priority:
        break;
    case HTTP2Frame::rstStreamType:
        handleReset(frame);
        break;
    case HTTP2Frame::settingsType:
        handleSettings(frame);
        break;
    case HTTP2Frame::pushPromise:
        throw HTTP2Error::connectionError(HTTP2ErrorCode::protocolError, "PUSH_PROMISE with push disabled");
    case HTTP2Frame::ping: {
        const auto data = HTTP2Frame::pingData(frame);
        if (!(frame.flags & HTTP2Frame::ack))
            writeAnswer(HTTP2Frame{HTTP2Frame::ping, HTTP2Frame::ack, 0, Bytes(data.begin(), data.end())});
        break;
    }
    case HTTP2Frame::goAwayType:
        handleGoAway(frame);
        break;
    case HTTP2Frame::windowUpdateType:
        handleWindowUpdate(frame);
        break;
    case HTTP2Frame::continuation:
        throw HTTP2Error::connectionError(HTTP2ErrorCode::protocolError, "CONTINUATION without HEADERS");
    default:
        break;
    }
}

// A header block may be at most twice the header list we announced, however many frames carry it.
void HTTP2Session::checkBlockSize(std::size_t size) const {
    const int64_t limit = 2 * tuning_.maxHeaderListSize;
    if (static_cast<int64_t>(size) > limit) {
        throw HTTP2Error::connectionError(HTTP2ErrorCode::enhanceYourCalm,
                                          "a header block over " + std::to_string(limit) + " bytes");
    }
}

void HTTP2Session::handleHeaderBlock(uint32_t streamID, const Bytes& block, bool endStream) {
    // Decoded also for streams that are gone, so that the dynamic table stays in step with the server.
    Fields fields = decoder_.decode(block);
    if (streamID % 2 == 0 || streamID >= nextStreamID_) {
        throw HTTP2Error::connectionError(HTTP2ErrorCode::protocolError,
                                          "HEADERS on stream " + std::to_string(streamID) + ", never opened");
    }
    auto stream = registered(streamID);
    if (!stream) return;
    handleResponse(stream, std::move(fields), endStream);
}

void HTTP2Session::handleResponse(const std::shared_ptr<Stream>& stream, Fields fields, bool endStream) {
    if (stream->hasResponse) {
        if (stream->trailersHandler) {
            auto handler = stream->trailersHandler;
            handler(std::move(fields));
        }
    } else {
        std::string status;
        for (const auto& field : fields) {
            if (field.name == ":status") {
                status = field.value;
                break;
            }
        }
        if (!(status.starts_with("1") && !endStream)) {
            stream->hasResponse = true;
            stream->responseFields = fields;
            if (auto waiter = std::move(stream->responseWaiter)) {
                stream->responseWaiter = nullptr;
                waiter(nullptr, std::move(fields));
            }
        }
    }
    if (endStream) markRemoteEnded(stream);
}

void HTTP2Session::handleData(HTTP2Frame& frame) {
    const auto n = static_cast<int64_t>(frame.payload.size());
    connectionReceiveWindow_ -= n;
    if (connectionReceiveWindow_ < 0) {
        throw HTTP2Error::connectionError(HTTP2ErrorCode::flowControlError,
                                          "the server sent past the connection window");
    }
    if (frame.streamID == 0) throw HTTP2Error::connectionError(HTTP2ErrorCode::protocolError, "DATA on stream 0");
    auto stream = registered(frame.streamID);
    if (stream && !stream->remoteEnded) {
        stream->receiveWindow -= n;
        if (stream->receiveWindow < 0) {
            writeFrame(HTTP2Frame::rstStream(stream->id, HTTP2ErrorCode::flowControlError));
            closeStream(stream, std::make_exception_ptr(HTTP2Error::streamReset(HTTP2ErrorCode::flowControlError)),
                        true);
            creditConnection(n);
            return;
        }
        const auto content = HTTP2Frame::contentPayload(frame.type, frame.flags, frame.payload);
        Bytes bytes;
        if (content.size() == frame.payload.size()) {
            bytes = std::move(frame.payload);
        } else {
            bytes.assign(content.begin(), content.end());
        }
        deliverData(stream, std::move(bytes), n);
        if (frame.flags & HTTP2Frame::endStream) markRemoteEnded(stream);
        return;
    }
    if (stream || (frame.streamID % 2 == 1 && frame.streamID < nextStreamID_)) {
        creditConnection(n);
        return;
    }
    throw HTTP2Error::connectionError(HTTP2ErrorCode::protocolError,
                                      "DATA on stream " + std::to_string(frame.streamID) + ", never opened");
}

void HTTP2Session::handleSettings(const HTTP2Frame& frame) {
    const auto entries = HTTP2Frame::settingsEntries(frame);
    if (frame.flags & HTTP2Frame::ack) return;
    const int64_t change = peer_.apply(entries);
    {
        std::lock_guard guard(lock_);
        peerMaxStreams_ = peer_.maxConcurrentStreams;
        peerAllowsExtendedConnect_ = peer_.enablesConnectProtocol;
    }
    writeAnswer(HTTP2Frame::settingsAck());
    if (change != 0) {
        for (auto& [id, stream] : streams_) {
            stream->sendWindow += change;
            if (stream->sendWindow > largestWindow) {
                throw HTTP2Error::connectionError(HTTP2ErrorCode::flowControlError, "a stream window over 2^31-1");
            }
        }
        if (change > 0) windowsGrew_ = true;
    }
    if (!hasPeerSettings_) {
        hasPeerSettings_ = true;
        if (auto arrived = std::move(settingsArrived_)) {
            settingsArrived_ = nullptr;
            arrived(nullptr);
        }
    }
}

void HTTP2Session::handleGoAway(const HTTP2Frame& frame) {
    const auto content = HTTP2Frame::goAwayContent(frame);
    std::string line = "HTTP/2 GOAWAY " + HTTP2ErrorCode{content.errorCode}.name() + ", last stream " +
                       std::to_string(content.lastStreamID);
    if (!content.debugText.empty()) line += ": " + content.debugText;
    if (log_) log_(line);
    goAwayLastStreamID_ =
        goAwayLastStreamID_ ? std::min(*goAwayLastStreamID_, content.lastStreamID) : content.lastStreamID;
    {
        std::lock_guard guard(lock_);
        acceptsStreams_ = false;
    }
    const auto reason = std::make_exception_ptr(HTTP2Error::goAway(content.errorCode, content.debugText));
    std::vector<std::shared_ptr<Stream>> beyond;
    for (auto& [id, stream] : streams_) {
        if (id > content.lastStreamID) beyond.push_back(stream);
    }
    for (auto& stream : beyond) closeStream(stream, reason, true);
    if (streams_.empty() && !endReason_) end(reason, false, 0);
}

void HTTP2Session::handleWindowUpdate(const HTTP2Frame& frame) {
    uint32_t increment = 0;
    try {
        increment = HTTP2Frame::windowIncrement(frame.payload);
    } catch (const HTTP2Error& failed) {
        if (failed.code().rawValue != HTTP2ErrorCode::protocolError || frame.streamID == 0) throw;
        if (auto stream = registered(frame.streamID)) {
            writeFrame(HTTP2Frame::rstStream(stream->id, HTTP2ErrorCode::protocolError));
            closeStream(stream, std::make_exception_ptr(HTTP2Error::streamReset(HTTP2ErrorCode::protocolError)), true);
        }
        return;
    }
    if (frame.streamID == 0) {
        connectionSendWindow_ += increment;
        ++connectionWindowGrowths_;
        if (connectionSendWindow_ > largestWindow) {
            throw HTTP2Error::connectionError(HTTP2ErrorCode::flowControlError, "the connection window over 2^31-1");
        }
        windowsGrew_ = true;
        return;
    }
    auto stream = registered(frame.streamID);
    if (!stream) return;
    stream->sendWindow += increment;
    if (stream->sendWindow > largestWindow) {
        writeFrame(HTTP2Frame::rstStream(stream->id, HTTP2ErrorCode::flowControlError));
        closeStream(stream, std::make_exception_ptr(HTTP2Error::streamReset(HTTP2ErrorCode::flowControlError)), true);
        return;
    }
    if (!stream->pending.empty()) windowsGrew_ = true;
}

void HTTP2Session::handleReset(const HTTP2Frame& frame) {
    const uint32_t code = HTTP2Frame::resetCode(frame);
    auto stream = registered(frame.streamID);
    if (!stream) {
        // A reset may cross our own close of a stream, but a server cannot reset more streams than we
        // opened; past that (with some slack) it is only keeping us busy.
        if (++resetsOfUnknownStreams_ > streamsOpened_ + 100) {
            throw HTTP2Error::connectionError(HTTP2ErrorCode::enhanceYourCalm,
                                              "RST_STREAM for " + std::to_string(resetsOfUnknownStreams_) +
                                                  " streams that are not open");
        }
        return;
    }
    if (code != HTTP2ErrorCode::noError || !stream->remoteEnded) {
        closeStream(stream, std::make_exception_ptr(HTTP2Error::streamReset(code)), !stream->remoteEnded);
        return;
    }
    // The server has answered in full and wants no more of the request body.
    stream->localEnded = true;
    auto pending = std::move(stream->pending);
    stream->pending.clear();
    const auto reason = std::make_exception_ptr(HTTP2Error::streamReset(HTTP2ErrorCode::noError));
    for (auto& send : pending) {
        if (send.completion) send.completion(reason);
    }
    if (stream->endpoint) closeStreamIfDone(stream);
}

// ---- flow control ----

void HTTP2Session::deliverData(const std::shared_ptr<Stream>& stream, Bytes bytes, int64_t credit) {
    if (!stream->endpoint) {
        stream->early.emplace_back(std::move(bytes), credit);
        return;
    }
    if (bytes.empty()) {
        creditConsumed(stream, credit);
        return;
    }
    std::weak_ptr<HTTP2Session> weak = weak_from_this();
    std::weak_ptr<Stream> weakStream = stream;
    stream->endpoint->deliver(std::move(bytes), [weak, weakStream, credit, queue = queue_] {
        queue.async([weak, weakStream, credit] {
            auto self = weak.lock();
            if (!self) return;
            auto stream = weakStream.lock();
            if (stream) {
                self->creditConsumed(stream, credit);
            } else {
                self->creditConnection(credit);
            }
        });
    });
}

void HTTP2Session::creditConnection(int64_t amount) {
    if (endReason_) return;
    connectionTaken_ += amount;
    if (connectionTaken_ >= tuning_.connectionWindow / 2) {
        writeFrame(HTTP2Frame::windowUpdate(0, static_cast<uint32_t>(connectionTaken_)));
        connectionReceiveWindow_ += connectionTaken_;
        connectionTaken_ = 0;
    }
}

void HTTP2Session::creditConsumed(const std::shared_ptr<Stream>& stream, int64_t amount) {
    creditConnection(amount);
    if (endReason_ || registered(stream->id) != stream || stream->remoteEnded) return;
    stream->taken += amount;
    if (stream->taken >= tuning_.streamWindow / 2) {
        writeFrame(HTTP2Frame::windowUpdate(stream->id, static_cast<uint32_t>(stream->taken)));
        stream->receiveWindow += stream->taken;
        stream->taken = 0;
    }
}

namespace {
constexpr std::size_t frameHeaderSize = 9;
// DATA leaves in writes of about this size: a buffer stays below the size the allocator maps and
// unmaps on its own (then every write would fault its pages in and flush every thread's TLB), and a
// turn's writes still go to the socket together.
constexpr std::size_t dataWriteSize = 64 * 1024;
} // namespace

bool HTTP2Session::frameInto(Stream& stream, OutgoingData& out) {
    // As large as the server takes, up to one write's size (past 16 KiB the header's share is small).
    const int64_t frameSize = std::min<int64_t>(peer_.maxFrameSize, dataWriteSize);
    bool ended = false;
    while (!endReason_ && !stream.pending.empty()) {
        auto& first = stream.pending.front();
        const std::size_t remaining = first.bytes.size() - first.offset;
        std::size_t take = 0;
        if (remaining > 0) {
            const int64_t allowance = std::min({stream.sendWindow, connectionSendWindow_, frameSize});
            if (allowance < 1) {
                if (connectionSendWindow_ < 1) watchWindowStall();
                break;
            }
            take = std::min<std::size_t>(remaining, static_cast<std::size_t>(allowance));
            stream.sendWindow -= static_cast<int64_t>(take);
            connectionSendWindow_ -= static_cast<int64_t>(take);
            lastFlushedStream_ = stream.id;
        }
        if (out.frames.size() + frameHeaderSize + take > dataWriteSize && !out.frames.empty()) writeData(out);
        if (out.frames.empty()) out.frames.reserve(dataWriteSize + frameHeaderSize + static_cast<std::size_t>(frameSize));
        const bool last = take == remaining;
        const auto flags = static_cast<uint8_t>(last && first.endStream ? HTTP2Frame::endStream : 0);
        HTTP2Frame::appendData(out.frames, stream.id, flags, std::span<const uint8_t>(first.bytes).subspan(first.offset, take));
        first.offset += take;
        if (last) {
            if (first.completion) out.finished.push_back(std::move(first.completion));
            ended = ended || first.endStream;
            stream.pending.erase(stream.pending.begin());
        }
    }
    return ended;
}

void HTTP2Session::writeData(OutgoingData& out) {
    if (out.frames.empty()) return;
    std::function<void(std::exception_ptr)> completion;
    if (!out.finished.empty())
        completion = [finished = std::move(out.finished)](std::exception_ptr error) {
            for (const auto& done : finished) done(error);
        };
    out.finished.clear();
    write(std::exchange(out.frames, Bytes()), std::move(completion));
}

void HTTP2Session::flush(const std::shared_ptr<Stream>& stream) {
    // What the windows let go now leaves at once, and the sends it finishes complete with its writes.
    OutgoingData out;
    const bool ended = frameInto(*stream, out);
    writeData(out);
    if (ended) closeStreamIfDone(stream);
}

void HTTP2Session::flushAll() {
    // The streams take the connection window in turn, from the one after the stream that sent last,
    // so that no stream keeps it; their frames share the writes.
    std::vector<std::shared_ptr<Stream>> waiting;
    const auto from = streams_.upper_bound(lastFlushedStream_);
    for (auto it = from; it != streams_.end(); ++it)
        if (!it->second->pending.empty()) waiting.push_back(it->second);
    for (auto it = streams_.begin(); it != from; ++it)
        if (!it->second->pending.empty()) waiting.push_back(it->second);
    OutgoingData out;
    std::vector<std::shared_ptr<Stream>> ended;
    for (auto& stream : waiting) {
        if (endReason_) break;
        if (frameInto(*stream, out)) ended.push_back(stream);
    }
    writeData(out);
    for (auto& stream : ended) closeStreamIfDone(stream);
}

// Data held back by a closed connection window waits on the server alone; one that never opens it
// again would hold the streams' senders for ever.
void HTTP2Session::watchWindowStall() {
    if (stallWatch_ || endReason_) return;
    std::weak_ptr<HTTP2Session> weak = weak_from_this();
    rt::WorkItem item([weak, growthAtStart = connectionWindowGrowths_] {
        auto self = weak.lock();
        if (!self || self->endReason_) return;
        self->stallWatch_.reset();
        bool waiting = false;
        for (auto& [id, stream] : self->streams_) waiting = waiting || !stream->pending.empty();
        if (self->connectionSendWindow_ >= 1 || !waiting) return;
        if (self->connectionWindowGrowths_ != growthAtStart) {
            self->watchWindowStall();  // it opened meanwhile and closed again: a new period starts
            return;
        }
        self->end(connectionFailure(HTTP2ErrorCode::flowControlError,
                          "the server kept the connection window closed for " +
                              std::to_string(static_cast<int64_t>(self->tuning_.windowStallSeconds)) + " seconds"),
                  true, HTTP2ErrorCode::flowControlError);
    });
    stallWatch_ = item;
    queue_.asyncAfter(rt::Seconds(tuning_.windowStallSeconds), item);
}

// ---- streams ----

std::shared_ptr<HTTP2Session::Stream> HTTP2Session::registered(uint32_t streamID) const {
    auto found = streams_.find(streamID);
    return found == streams_.end() ? nullptr : found->second;
}

std::exception_ptr HTTP2Session::goneReason() const { return endReason_ ? endReason_ : connectionClosedError(); }

void HTTP2Session::openStream(Fields request, bool endStream,
                              std::function<void(std::exception_ptr, std::optional<HTTP2Stream>)> completion) {
    onQueue([request = std::move(request), endStream, completion = std::move(completion)](HTTP2Session& self) {
        if (self.endReason_ || self.goAwayLastStreamID_ || self.nextStreamID_ > lastStreamID) {
            self.releaseStream();
            completion(self.endReason_ ? self.endReason_ : std::make_exception_ptr(HTTP2Error::noStreamAvailable()),
                       std::nullopt);
            return;
        }
        auto stream = std::make_shared<Stream>();
        stream->id = self.nextStreamID_;
        self.nextStreamID_ += 2;
        ++self.streamsOpened_;
        stream->sendWindow = self.peer_.initialWindowSize;
        stream->receiveWindow = self.tuning_.streamWindow;
        stream->localEnded = endStream;
        self.streams_[stream->id] = stream;
        Bytes wire;
        for (const auto& frame : HTTP2Frame::headerBlockFrames(stream->id, encodeHeaderBlock(request), endStream,
                                                                static_cast<std::size_t>(self.peer_.maxFrameSize))) {
            HTTP2Frame::appendEncoded(wire, frame);
        }
        self.write(std::move(wire));
        completion(nullptr, HTTP2Stream(stream->id, self.shared_from_this()));
    });
}

asio::awaitable<HTTP2Stream> HTTP2Session::openStream(std::shared_ptr<HTTP2Session> session, Fields request,
                                                      bool endStream) {
    co_return co_await rt::withCheckedContinuation<HTTP2Stream>(
        [&](rt::Continuation<HTTP2Stream> continuation) {
            session->openStream(std::move(request), endStream,
                                [continuation](std::exception_ptr error, std::optional<HTTP2Stream> stream) {
                                    error ? continuation.resume(error) : continuation.resume(std::move(*stream));
                                });
        },
        "openStream(_:endStream:)");
}

void HTTP2Session::awaitResponse(uint32_t streamID, ResponseWaiter waiter) {
    onQueue([streamID, waiter = std::move(waiter)](HTTP2Session& self) mutable {
        auto stream = self.registered(streamID);
        if (!stream) {
            waiter(self.goneReason(), {});
        } else if (stream->responseFields) {
            waiter(nullptr, *stream->responseFields);
        } else {
            stream->responseWaiter = std::move(waiter);
        }
    });
}

void HTTP2Session::setTrailersHandler(uint32_t streamID, std::function<void(Fields)> handler) {
    onQueue([streamID, handler = std::move(handler)](HTTP2Session& self) mutable {
        if (auto stream = self.registered(streamID)) stream->trailersHandler = std::move(handler);
    });
}

void HTTP2Session::attachEndpoint(uint32_t streamID, std::shared_ptr<HTTP2StreamEndpoint> endpoint) {
    onQueue([streamID, endpoint = std::move(endpoint)](HTTP2Session& self) mutable {
        auto stream = self.registered(streamID);
        if (!stream) {
            endpoint->abort(self.goneReason());
            return;
        }
        stream->endpoint = std::move(endpoint);
        auto early = std::move(stream->early);
        stream->early.clear();
        for (auto& [bytes, credit] : early) self.deliverData(stream, std::move(bytes), credit);
        if (stream->earlyEnd) {
            stream->endpoint->finish();
            self.closeStreamIfDone(stream);
        }
    });
}

// A send made on the session's own thread (a tunnel's bridge lives there) is queued and framed at once,
// without a hand-off to the queue's next turn; the others hop onto it.
void HTTP2Session::send(uint32_t streamID, Bytes bytes, std::function<void(std::exception_ptr)> completion) {
    if (queue_.isCurrent()) return sendOnQueue(streamID, std::move(bytes), std::move(completion));
    onQueue([streamID, bytes = std::move(bytes), completion = std::move(completion)](HTTP2Session& self) mutable {
        self.sendOnQueue(streamID, std::move(bytes), std::move(completion));
    });
}

void HTTP2Session::sendOnQueue(uint32_t streamID, Bytes bytes, std::function<void(std::exception_ptr)> completion) {
    auto stream = registered(streamID);
    if (endReason_ || !stream || stream->localEnded) {
        if (completion) completion(goneReason());
        return;
    }
    stream->pending.push_back({std::move(bytes), 0, false, std::move(completion)});
    flush(stream);
}

void HTTP2Session::finish(uint32_t streamID) {
    if (queue_.isCurrent()) return finishOnQueue(streamID);
    onQueue([streamID](HTTP2Session& self) { self.finishOnQueue(streamID); });
}

void HTTP2Session::finishOnQueue(uint32_t streamID) {
    auto stream = registered(streamID);
    if (endReason_ || !stream || stream->localEnded) return;
    stream->localEnded = true;
    stream->pending.push_back({{}, 0, true, {}});
    flush(stream);
}

void HTTP2Session::reset(uint32_t streamID, uint32_t code) {
    onQueue([streamID, code](HTTP2Session& self) { self.resetOnQueue(streamID, code); });
}

void HTTP2Session::cancel(uint32_t streamID) { reset(streamID, HTTP2ErrorCode::cancel); }

void HTTP2Session::resetOnQueue(uint32_t streamID, uint32_t code) {
    auto stream = registered(streamID);
    if (!stream) return;
    if (!endReason_) writeFrame(HTTP2Frame::rstStream(streamID, code));
    closeStream(stream, std::make_exception_ptr(HTTP2Error::streamReset(code)), false);
}

void HTTP2Session::markRemoteEnded(const std::shared_ptr<Stream>& stream) {
    stream->remoteEnded = true;
    if (stream->endpoint) {
        stream->endpoint->finish();
    } else {
        stream->earlyEnd = true;
    }
    if (!stream->hasResponse) {
        if (auto waiter = std::move(stream->responseWaiter)) {
            stream->responseWaiter = nullptr;
            waiter(std::make_exception_ptr(HTTP2Error::streamReset(HTTP2ErrorCode::noError)), {});
        }
    }
    closeStreamIfDone(stream);
}

bool HTTP2Session::isDone(const Stream& stream) const {
    return stream.localEnded && stream.remoteEnded && stream.pending.empty() &&
           (stream.early.empty() || stream.endpoint);
}

void HTTP2Session::closeStreamIfDone(const std::shared_ptr<Stream>& stream) {
    if (isDone(*stream)) closeStream(stream, nullptr, false);
}

void HTTP2Session::closeStream(const std::shared_ptr<Stream>& stream, std::exception_ptr error, bool abortEndpoint) {
    auto found = streams_.find(stream->id);
    if (found == streams_.end() || found->second != stream) return;
    streams_.erase(found);
    auto pending = std::move(stream->pending);
    stream->pending.clear();
    auto waiter = std::move(stream->responseWaiter);
    stream->responseWaiter = nullptr;
    if (error) {
        for (auto& send : pending) {
            if (send.completion) send.completion(error);
        }
        if (waiter) waiter(error, {});
        if (abortEndpoint && stream->endpoint) stream->endpoint->abort(error);
    }
    releaseStream();
    if (endReason_ || !streams_.empty()) return;
    bool retired = false;
    {
        std::lock_guard guard(lock_);
        retired = !acceptsStreams_;
    }
    if (goAwayLastStreamID_ || retired) end(connectionClosedError(), !goAwayLastStreamID_, HTTP2ErrorCode::noError);
}

// ---- slots, retiring and the end ----

bool HTTP2Session::reserveStream() {
    const int64_t limit = streamLimit();
    std::lock_guard guard(lock_);
    if (!acceptsStreams_ || closedUnderLock_ || streamsInUse_ >= limit) return false;
    ++streamsInUse_;
    return true;
}

int64_t HTTP2Session::streamLimit() {
    std::lock_guard guard(lock_);
    int64_t limit = std::numeric_limits<int64_t>::max();
    if (tuning_.maxStreams) limit = std::min(limit, *tuning_.maxStreams);
    if (peerMaxStreams_) limit = std::min(limit, *peerMaxStreams_);
    return limit;
}

void HTTP2Session::releaseStream() {
    std::function<void()> idle;
    {
        std::lock_guard guard(lock_);
        streamsInUse_ = streamsInUse_ <= 1 ? 0 : streamsInUse_ - 1;
        if (streamsInUse_ == 0 && !closedUnderLock_) idle = idleHandler_;
    }
    if (idle) idle();
}

bool HTTP2Session::onEnd(std::function<void()> handler) {
    std::lock_guard guard(lock_);
    if (closedUnderLock_) return false;
    endHandlers_.push_back(std::move(handler));
    return true;
}

void HTTP2Session::setIdleHandler(std::function<void()> handler) {
    std::lock_guard guard(lock_);
    if (!closedUnderLock_) idleHandler_ = std::move(handler);
}

bool HTTP2Session::peerAllowsExtendedConnect() {
    std::lock_guard guard(lock_);
    return peerAllowsExtendedConnect_;
}

bool HTTP2Session::acceptsStreams() {
    std::lock_guard guard(lock_);
    return acceptsStreams_ && !closedUnderLock_;
}

int64_t HTTP2Session::streamsInUse() {
    std::lock_guard guard(lock_);
    return closedUnderLock_ ? 0 : streamsInUse_;
}

bool HTTP2Session::hasEnded() {
    std::lock_guard guard(lock_);
    return closedUnderLock_;
}

void HTTP2Session::retire() {
    onQueue([](HTTP2Session& self) {
        {
            std::lock_guard guard(self.lock_);
            self.acceptsStreams_ = false;
        }
        if (self.streams_.empty()) self.end(connectionClosedError(), true, HTTP2ErrorCode::noError);
    });
}

void HTTP2Session::close() {
    onQueue([](HTTP2Session& self) { self.end(connectionClosedError(), true, HTTP2ErrorCode::noError); });
}

void HTTP2Session::end(std::exception_ptr reason, bool sendGoAway, uint32_t code) {
    if (endReason_) return;
    endReason_ = reason;
    if (stallWatch_) {
        stallWatch_->cancel();
        stallWatch_.reset();
    }
    if (sendGoAway) {
        std::string debug;
        if (code != HTTP2ErrorCode::noError) {
            try {
                std::rethrow_exception(reason);
            } catch (const HTTP2Error& error) {
                debug = error.text();
            } catch (...) {
            }
        }
        auto connection = connection_;
        writeFrame(HTTP2Frame::goAway(0, code, debug), [connection](std::exception_ptr) { connection->cancel(); });
        queue_.asyncAfter(rt::Seconds(goAwayGraceSeconds), [connection] { connection->cancel(); });
    } else {
        connection_->cancel();
    }
    if (auto arrived = std::move(settingsArrived_)) {
        settingsArrived_ = nullptr;
        arrived(reason);
    }
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, stream] : streams) {
        for (auto& send : stream->pending) {
            if (send.completion) send.completion(reason);
        }
        stream->pending.clear();
        if (auto waiter = std::move(stream->responseWaiter)) waiter(reason, {});
        stream->responseWaiter = nullptr;
        if (!stream->remoteEnded && stream->endpoint) stream->endpoint->abort(reason);
    }
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard guard(lock_);
        acceptsStreams_ = false;
        closedUnderLock_ = true;
        streamsInUse_ = 0;
        idleHandler_ = nullptr;
        handlers = std::move(endHandlers_);
        endHandlers_.clear();
    }
    for (auto& handler : handlers) handler();
}

// ---- CONNECT answers ----

void checkConnectResponse(const std::vector<HTTP2HeaderField>& fields, bool carriesCredentials) {
    const auto found = std::find_if(fields.begin(), fields.end(), [](const auto& f) { return f.name == ":status"; });
    if (found == fields.end() || found->value.empty()) throw HTTP2ConnectError::malformedResponse();
    std::string_view text = found->value;
    if (text.front() == '+') text.remove_prefix(1);
    int64_t status = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), status);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw HTTP2ConnectError::malformedResponse();
    if (status >= 200 && status <= 299) return;
    const int shown = static_cast<int>(std::clamp<int64_t>(status, INT32_MIN, INT32_MAX));
    if (status == 401 || status == 407) {
        if (carriesCredentials) throw HTTP2ConnectError::authenticationFailed(shown);
        throw HTTP2ConnectError::authenticationRequired(shown);
    }
    throw HTTP2ConnectError::refused(shown);
}

} // namespace muvelo

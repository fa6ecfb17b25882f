#include "shared/protocols/http3/HTTP3RequestStream.h"

#include "platform/foundation/Error.h"
#include "shared/protocols/http3/HTTP3ProxyError.h"
#include "shared/protocols/quic/QUICWire.h"

#include <cerrno>
#include <utility>

namespace muvelo {

namespace net = platform::net;

namespace {

std::exception_ptr streamError(const net::NWError& error) {
    return std::make_exception_ptr(HTTP3ProxyError::connectionClosed("the request stream: " + error.readableText()));
}

const std::string* statusOf(const HTTP3RequestStream::Fields& fields) {
    for (const auto& field : fields)
        if (field.name == ":status") return &field.value;
    return nullptr;
}

} // namespace

void Countdown::countDown(const platform::runtime::SerialQueue& on, const std::function<void()>& then) {
    bool last;
    {
        std::lock_guard guard(lock_);
        last = left_-- == 1;
    }
    if (last) on.async(then);
}

HTTP3RequestStream::HTTP3RequestStream(std::shared_ptr<net::Connection> stream, platform::runtime::SerialQueue queue)
    : stream_(std::move(stream)), queue_(std::move(queue)) {}

void HTTP3RequestStream::sendHead(const Fields& fields, bool endStream) {
    stream_->send(HTTP3Frame::encode(0x01, encodeQPACKFieldSection(fields)),
                  endStream ? net::ContentContext::finalMessage : net::ContentContext::defaultMessage, endStream,
                  nullptr);
}

void HTTP3RequestStream::send(Bytes bytes, std::function<void(std::exception_ptr)> completion) {
    Bytes header = HTTP3Frame::dataFrameHeader(bytes.size());
    const std::size_t size = header.size() + bytes.size();
    bool early;
    std::exception_ptr failed;
    {
        std::lock_guard guard(sendLock_);
        failed = sendFailure_;
        queued_ += failed ? 0 : size;
        early = queued_ <= sendWindow;
    }
    if (failed) {
        if (completion) completion(failed);
        return;
    }
    auto self = shared_from_this();
    std::function<void(std::exception_ptr)> late = early ? nullptr : completion;
    // The header goes ahead as a send of its own, so that the payload is moved on rather than copied
    // behind it (the stream keeps one sender's order); the last send's completion stands for the frame.
    Bytes last = std::move(header);
    if (!bytes.empty()) {
        stream_->send(std::move(last), net::ContentContext::defaultMessage, true, nullptr);
        last = std::move(bytes);
    }
    stream_->send(std::move(last), net::ContentContext::defaultMessage, true,
                  [self, size, late = std::move(late)](std::optional<net::NWError> error) {
                      std::exception_ptr failure = error ? streamError(*error) : nullptr;
                      {
                          std::lock_guard guard(self->sendLock_);
                          self->queued_ -= size;
                          if (failure && !self->sendFailure_) self->sendFailure_ = failure;
                      }
                      if (late) late(failure);
                  });
    if (early && completion) completion(nullptr);
}

void HTTP3RequestStream::finish() { stream_->send(std::nullopt, net::ContentContext::finalMessage, true, nullptr); }

void HTTP3RequestStream::cancel() { stream_->cancel(); }

void HTTP3RequestStream::readAnswer(AnswerCompletion completion) {
    auto shared = std::make_shared<AnswerCompletion>(std::move(completion));
    queue_.async([self = shared_from_this(), shared] { self->receiveAnswer(shared); });
}

void HTTP3RequestStream::receiveAnswer(std::shared_ptr<AnswerCompletion> completion) {
    std::weak_ptr<HTTP3RequestStream> weak = weak_from_this();
    stream_->receive(1, readSize,
                     [weak, completion](std::optional<Bytes> data, std::optional<net::ContentContext>, bool isComplete,
                                        std::optional<net::NWError> error) {
                         if (auto self = weak.lock()) self->answerRead(completion, std::move(data), isComplete, error);
                     });
}

void HTTP3RequestStream::answerRead(const std::shared_ptr<AnswerCompletion>& completion, std::optional<Bytes> data,
                                    bool isComplete, std::optional<net::NWError> error) {
    std::optional<Fields> answer;
    try {
        const Bytes bytes = data ? std::move(*data) : Bytes();
        for (auto& event : deframer_.feed(bytes)) {
            if (auto* body = std::get_if<HTTP3StreamDeframer::Data>(&event)) {
                if (!answer) throw QUICWireError::malformed("DATA before the answer");
                early_.push_back(std::move(body->bytes));
                continue;
            }
            if (answer) continue;  // trailers
            Fields fields = decodeQPACKAnswer(std::get<HTTP3StreamDeframer::Headers>(event).block);
            const std::string* status = statusOf(fields);
            if (status && status->starts_with("1")) continue;  // an interim answer
            answer = std::move(fields);
        }
    } catch (const QUICWireError& wire) {
        return (*completion)(std::make_exception_ptr(HTTP3ProxyError::malformed(std::string("the answer: ") + wire.what())),
                             {});
    }
    if (answer) {
        endedEarly_ = isComplete || error.has_value();
        return (*completion)(nullptr, std::move(*answer));
    }
    if (error) return (*completion)(streamError(*error), {});
    if (isComplete)
        return (*completion)(std::make_exception_ptr(HTTP3ProxyError::connectionClosed(
                                 "the server ended the request stream without an answer")),
                             {});
    receiveAnswer(completion);
}

void HTTP3RequestStream::readBody(std::function<void(Bytes, std::function<void()>)> deliver,
                                  std::function<void()> finish, std::function<void(std::exception_ptr)> abort) {
    auto body = std::make_shared<Body>(Body{std::move(deliver), std::move(finish), std::move(abort)});
    queue_.async([self = shared_from_this(), body] {
        std::vector<Bytes> early = std::move(self->early_);
        self->early_.clear();
        std::weak_ptr<HTTP3RequestStream> weak = self;
        self->deliverAll(body, std::move(early), [weak, body] {
            auto stream = weak.lock();
            if (!stream) return;
            if (stream->endedEarly_) return body->finish();
            stream->receiveBody(body);
        });
    });
}

void HTTP3RequestStream::deliverAll(const std::shared_ptr<Body>& body, std::vector<Bytes> chunks,
                                    std::function<void()> then) {
    if (chunks.empty()) return then();
    auto countdown = std::make_shared<Countdown>(static_cast<int64_t>(chunks.size()));
    for (Bytes& chunk : chunks)
        body->deliver(std::move(chunk), [countdown, queue = queue_, then] { countdown->countDown(queue, then); });
}

void HTTP3RequestStream::receiveBody(std::shared_ptr<Body> body) {
    std::weak_ptr<HTTP3RequestStream> weak = weak_from_this();
    stream_->receive(1, readSize,
                     [weak, body](std::optional<Bytes> data, std::optional<net::ContentContext>, bool isComplete,
                                  std::optional<net::NWError> error) {
                         if (auto self = weak.lock()) self->bodyRead(body, std::move(data), isComplete, error);
                     });
}

void HTTP3RequestStream::bodyRead(const std::shared_ptr<Body>& body, std::optional<Bytes> data, bool isComplete,
                                  std::optional<net::NWError> error) {
    std::vector<Bytes> payloads;
    try {
        const Bytes bytes = data ? std::move(*data) : Bytes();
        for (auto& event : deframer_.feed(bytes))
            if (auto* chunk = std::get_if<HTTP3StreamDeframer::Data>(&event)) payloads.push_back(std::move(chunk->bytes));
    } catch (const QUICWireError& wire) {
        return body->abort(
            std::make_exception_ptr(HTTP3ProxyError::malformed(std::string("the request stream: ") + wire.what())));
    }
    // What one read brought is handed over before its end or error is told.
    std::weak_ptr<HTTP3RequestStream> weak = weak_from_this();
    deliverAll(body, std::move(payloads), [weak, body, isComplete, error] {
        auto self = weak.lock();
        if (!self) return;
        // Ended by our own side (the stream or its connection cancelled): not the server's doing.
        if (error && error->isPOSIX(ECANCELED)) return body->abort(std::make_exception_ptr(CancellationError()));
        if (error) return body->abort(streamError(*error));
        if (isComplete) return body->finish();
        self->receiveBody(body);
    });
}

} // namespace muvelo

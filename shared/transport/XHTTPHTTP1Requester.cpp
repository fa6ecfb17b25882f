#include "shared/transport/XHTTPHTTP1Requester.h"

#include "shared/network/ServerTLSAlert.h"
#include "shared/protocols/xhttp/XHTTPError.h"
#include "shared/transport/ProxyTransportConnection.h"

namespace muvelo {

namespace net = platform::net;

namespace {

std::exception_ptr http1Closed(std::string text) {
    return std::make_exception_ptr(XHTTPError::connectionClosed(std::move(text)));
}

std::exception_ptr http1NetworkError(const net::NWError& error) {
    if (error.domain == net::NWError::Domain::tls && ServerTLSAlert::isKnownStatus(error.code))
        return std::make_exception_ptr(ServerTLSAlert(error.code));
    return http1Closed("the HTTP/1.1 connection: " + error.readableText());
}

class XHTTPHTTP1Stream final : public XHTTPStream {
public:
    XHTTPHTTP1Stream(std::shared_ptr<XHTTPHTTP1Connection> connection, bool chunked)
        : connection_(std::move(connection)), chunked_(chunked) {}

    const std::shared_ptr<XHTTPStreamResponse>& response() const { return response_; }

    void onResponse(ResponseHandler handler) override { response_->onResponse(std::move(handler)); }
    void attach(std::shared_ptr<SessionStreamEndpoint> endpoint) override { response_->attach(std::move(endpoint)); }
    void send(Bytes bytes, std::function<void(std::exception_ptr)> completion) override {
        connection_->sendBody(chunked_ ? xhttpHTTP1Chunk(bytes) : std::move(bytes), std::move(completion));
    }
    void finish() override {
        if (chunked_) connection_->sendWithoutCompletion(xhttpHTTP1LastChunk());
    }
    // Every request pipelined on the connection goes with it.
    void cancel() override { connection_->close(http1Closed("reset")); }

private:
    const std::shared_ptr<XHTTPHTTP1Connection> connection_;
    const bool chunked_;
    const std::shared_ptr<XHTTPStreamResponse> response_ = std::make_shared<XHTTPStreamResponse>();
};

} // namespace

XHTTPHTTP1Connection::XHTTPHTTP1Connection(std::shared_ptr<net::Connection> connection,
                                           platform::runtime::SerialQueue queue, bool keptAlive)
    : connection_(std::move(connection)), queue_(std::move(queue)), keptAlive_(keptAlive) {}

// The last stream let go of the connection: nothing waits on it any more.
XHTTPHTTP1Connection::~XHTTPHTTP1Connection() { connection_->cancel(); }

void XHTTPHTTP1Connection::enqueue(std::shared_ptr<XHTTPStreamResponse> response, Bytes head) {
    if (closed_) {
        response->fail(http1Closed("the HTTP/1.1 connection"));
        return;
    }
    waiting_.push_back(std::move(response));
    connection_->send(std::move(head), net::ContentContext::defaultMessage, true, {});
    readIfWanted();
}

void XHTTPHTTP1Connection::sendBody(Bytes bytes, std::function<void(std::exception_ptr)> completion) {
    auto self = shared_from_this();
    queue_.async([self, bytes = std::move(bytes), completion = std::move(completion)]() mutable {
        if (self->closed_) {
            completion(http1Closed("the HTTP/1.1 connection"));
            return;
        }
        self->connection_->send(std::move(bytes), net::ContentContext::defaultMessage, true,
                                [completion = std::move(completion)](std::optional<net::NWError> error) {
                                    completion(error ? http1Closed("the HTTP/1.1 connection: " + error->readableText())
                                                     : nullptr);
                                });
    });
}

void XHTTPHTTP1Connection::sendWithoutCompletion(Bytes bytes) {
    auto self = shared_from_this();
    queue_.async([self, bytes = std::move(bytes)]() mutable {
        if (!self->closed_) self->connection_->send(std::move(bytes), net::ContentContext::defaultMessage, true, {});
    });
}

void XHTTPHTTP1Connection::close(std::exception_ptr error) {
    auto self = shared_from_this();
    queue_.async([self, error] { self->closeNow(error); });
}

void XHTTPHTTP1Connection::closeNow(std::exception_ptr error) {
    if (closed_) return;
    closed_ = true;
    auto waiting = std::exchange(waiting_, {});
    connection_->cancel();
    if (error)
        for (const auto& response : waiting) response->fail(error);
}

// The kept-alive connection reads while idle too, so that a server's close between uploads is seen before
// the next upload is put on the connection.
void XHTTPHTTP1Connection::readIfWanted() {
    if (receiving_ || closed_ || paused_ || inputEnded_) return;
    if (!keptAlive_ && waiting_.empty() && reader_.betweenResponses()) return;
    receiving_ = true;
    std::weak_ptr<XHTTPHTTP1Connection> weak = weak_from_this();
    connection_->receive(1, readLimit,
                         [weak](std::optional<Bytes> data, std::optional<net::ContentContext>, bool isComplete,
                                std::optional<net::NWError> error) {
                             auto self = weak.lock();
                             if (!self) return;
                             self->queue_.async([self, data = std::move(data), isComplete, error]() mutable {
                                 self->received(std::move(data), isComplete, error);
                             });
                         });
}

void XHTTPHTTP1Connection::received(std::optional<Bytes> data, bool isComplete, std::optional<net::NWError> error) {
    receiving_ = false;
    if (closed_) return;
    // Bytes that came with an error are of no use once the connection is gone.
    if (error) return closeNow(http1NetworkError(*error));
    if (data && !data->empty()) {
        // Nothing was asked: the server is not speaking HTTP/1.1 to us.
        if (waiting_.empty() && reader_.betweenResponses()) return closeNow(nullptr);
        reader_.append(*data);
    }
    if (isComplete) inputEnded_ = true;
    parse();
    if (!paused_) settleInputEnd();
    readIfWanted();
}

// What the server sent before it closed is read first; then a body that lasts until the close ends, and
// every request still waiting fails.
void XHTTPHTTP1Connection::settleInputEnd() {
    if (!inputEnded_ || closed_) return;
    if (reader_.readsToEnd() && !waiting_.empty()) {
        reader_.endAtClose();
        endResponse();
        if (closed_) return;
    }
    closeNow(http1Closed("the server closed the HTTP/1.1 connection"));
}

void XHTTPHTTP1Connection::parse() {
    while (!closed_ && !paused_ && !waiting_.empty()) {
        std::optional<XHTTPHTTP1ResponseReader::Event> event;
        std::exception_ptr malformed;
        try {
            event = reader_.next();
        } catch (...) {
            malformed = std::current_exception();
        }
        if (malformed) return closeNow(malformed);
        if (!event) return;
        const std::shared_ptr<XHTTPStreamResponse> first = waiting_.front();
        if (auto* status = std::get_if<XHTTPHTTP1ResponseReader::Status>(&*event)) {
            first->status(status->code);
        } else if (auto* body = std::get_if<XHTTPHTTP1ResponseReader::Body>(&*event)) {
            paused_ = true;
            std::weak_ptr<XHTTPHTTP1Connection> weak = weak_from_this();
            first->deliver(std::move(body->bytes), [weak] {
                auto self = weak.lock();
                if (!self) return;
                self->queue_.async([self] { self->delivered(); });
            });
        } else {
            endResponse();
        }
    }
}

void XHTTPHTTP1Connection::delivered() {
    paused_ = false;
    if (closed_) return;
    parse();
    if (!paused_) settleInputEnd();
    readIfWanted();
}

void XHTTPHTTP1Connection::endResponse() {
    const std::shared_ptr<XHTTPStreamResponse> first = waiting_.front();
    waiting_.pop_front();
    first->finish();
    if (!keptAlive_) closeNow(nullptr);
}

XHTTPHTTP1Requester::XHTTPHTTP1Requester(ProxyTransportEndpoint endpoint, double timeout,
                                         FrontProxyDialer throughFront,
                                         std::shared_ptr<TLSClientIdentityCache> identities,
                                         platform::runtime::Clock& clock)
    : endpoint_(std::move(endpoint)),
      throughFront_(std::move(throughFront)),
      identities_(std::move(identities)),
      timeout_(timeout),
      clock_(clock),
      queue_(queueLabel, platform::runtime::Executor::shared().executor(), clock) {}

XHTTPHTTP1Requester::~XHTTPHTTP1Requester() {
    std::shared_ptr<XHTTPHTTP1Connection> uploads;
    {
        std::lock_guard guard(lock_);
        uploads = std::move(uploads_);
    }
    if (uploads) uploads->close(http1Closed("closed"));
}

asio::awaitable<std::shared_ptr<XHTTPStream>> XHTTPHTTP1Requester::request(XHTTPRequestHead head, bool) {
    const bool keepAlive = head.contentLength.has_value() && head.method != "GET";
    std::shared_ptr<XHTTPHTTP1Connection> connection;
    if (keepAlive) {
        std::lock_guard guard(lock_);
        if (uploads_ && !uploads_->isClosed()) connection = uploads_;
    }
    if (!connection) {
        auto opening = ProxyTransportConnection::open(endpoint_, {}, nullptr, timeout_, throughFront_, identities_, clock_);
        std::shared_ptr<net::Connection> opened = co_await std::move(opening);
        connection = std::make_shared<XHTTPHTTP1Connection>(std::move(opened), queue_, keepAlive);
        if (keepAlive) {
            std::lock_guard guard(lock_);
            uploads_ = connection;
        }
    }
    const bool chunked = !head.contentLength && head.method != "GET";
    auto stream = std::make_shared<XHTTPHTTP1Stream>(connection, chunked);
    queue_.async([connection, response = stream->response(), bytes = xhttpHTTP1RequestHead(head, chunked, keepAlive)] {
        connection->enqueue(response, bytes);
    });
    co_return stream;
}

} // namespace muvelo

/*
 * Each request runs on its own QUIC stream: it takes the one opened in advance or opens another,
 * waits until it is ready, sends the head and starts reading at once. The returned object feeds
 * the answer and the body into an XHTTPStreamResponse and reports its end to the requester through
 * a weak pointer. The requester counts open streams: request adds one, and a failed wait or the
 * end of a stream takes one off. When the count reaches zero, a connection set to close when idle
 * is closed.
 */
#include "shared/transport/XHTTPHTTP3Requester.h"

#include "shared/protocols/http3/HTTP3RequestStream.h"
#include "shared/protocols/xhttp/XHTTPHeaderList.h"

#include <utility>

namespace muvelo {

namespace net = platform::net;

namespace {

constexpr const char* idleCloseReason = "closed by Muvelo";

// One request: its answer and body are read from the moment it is made into an XHTTPStreamResponse,
// which keeps them until the tunnel takes them. The readers hold the stream until it has ended: a
// request stream let go before the server's end is reset, and a post's stream outlives the post.
class XHTTPHTTP3Stream final : public XHTTPStream, public std::enable_shared_from_this<XHTTPHTTP3Stream> {
public:
    XHTTPHTTP3Stream(std::shared_ptr<HTTP3RequestStream> request, std::weak_ptr<XHTTPHTTP3Requester> requester)
        : request_(std::move(request)), requester_(std::move(requester)) {}

    void read() {
        // Every callback below captures self, which keeps this object alive while reading goes on.
        // shared_from_this needs an owning shared_ptr, so reading cannot be started from the
        // constructor.
        auto self = shared_from_this();
        request_->readAnswer([self](std::exception_ptr error, HTTP3RequestStream::Fields answer) {
            if (error) {
                self->response_->fail(error);
                // No body reader is started after a failed answer, so the stream has to be counted
                // down here.
                return self->markDone();
            }
            // Recorded before the body reader starts; otherwise a failure in the body could be
            // taken for one that came before the status.
            self->response_->status(xhttpResponseStatus(answer));
            self->request_->readBody(
                [self](Bytes bytes, std::function<void()> completion) {
                    self->response_->deliver(std::move(bytes), std::move(completion));
                },
                [self] {
                    self->response_->finish();
                    self->markDone();
                },
                [self](std::exception_ptr failure) {
                    // The status is already known here, so this reaches the attached endpoint as
                    // an abort and not the response handler.
                    self->response_->fail(failure);
                    self->markDone();
                });
        });
    }

    void onResponse(ResponseHandler handler) override { response_->onResponse(std::move(handler)); }
    void attach(std::shared_ptr<SessionStreamEndpoint> endpoint) override { response_->attach(std::move(endpoint)); }
    void send(Bytes bytes, std::function<void(std::exception_ptr)> completion) override {
        request_->send(std::move(bytes), std::move(completion));
    }
    // Ends only the request body. The stream stays counted as open until its answer has ended or
    // it is cancelled.
    void finish() override { request_->finish(); }
    void cancel() override {
        request_->cancel();
        markDone();
    }

private:
    void markDone() {
        {
            std::lock_guard guard(lock_);
            // Both cancel and a reader's callback can report the end of the same stream. With two
            // streams open, a cancel followed by the reader's failure must take the count from 2
            // to 1; without the flag it would reach 0 and could close the connection under the
            // other stream.
            if (std::exchange(done_, true)) return;
        }
        if (auto requester = requester_.lock()) requester->countDown();
    }

    const std::shared_ptr<HTTP3RequestStream> request_;
    // Weak, so that a stream held by its readers does not keep the requester alive. Once the
    // requester is gone, the countdown is skipped.
    const std::weak_ptr<XHTTPHTTP3Requester> requester_;
    const std::shared_ptr<XHTTPStreamResponse> response_ = std::make_shared<XHTTPStreamResponse>();
    std::mutex lock_;  // guards done_
    bool done_ = false;
};

} // namespace

XHTTPHTTP3Requester::XHTTPHTTP3Requester(std::shared_ptr<HTTP3ProxyConnection> connection, double timeout,
                                         std::shared_ptr<XMUXTicket> ticket,
                                         std::shared_ptr<net::Connection> firstStream, bool closesWhenIdle)
    : connection_(std::move(connection)), timeout_(timeout), ticket_(std::move(ticket)),
      closesWhenIdle_(closesWhenIdle), firstStream_(std::move(firstStream)) {}

void XHTTPHTTP3Requester::releaseReserved() {
    std::shared_ptr<net::Connection> unused;
    {
        std::lock_guard guard(lock_);
        // request makes the same exchange under the same lock, so the stream opened in advance is
        // either used or cancelled, never both.
        unused = std::exchange(firstStream_, nullptr);
    }
    if (unused) unused->cancel();
}

int64_t XHTTPHTTP3Requester::openStreams() {
    std::lock_guard guard(lock_);
    return open_;
}

void XHTTPHTTP3Requester::countDown() {
    bool idle = false;
    {
        std::lock_guard guard(lock_);
        open_ = open_ <= 1 ? 0 : open_ - 1;
        // Decided under the lock but acted on after it, so a close that leads back into this
        // requester does not meet a held mutex.
        idle = open_ == 0 && closesWhenIdle_;
    }
    if (idle) connection_->close(idleCloseReason);
}

asio::awaitable<std::shared_ptr<XHTTPStream>> XHTTPHTTP3Requester::request(XHTTPRequestHead head, bool endStream) {
    std::shared_ptr<net::Connection> stream;
    {
        std::lock_guard guard(lock_);
        stream = std::exchange(firstStream_, nullptr);
    }
    // Opened before the count is raised: if this throws, there is nothing to take back.
    if (!stream) stream = connection_->openStream();
    {
        std::lock_guard guard(lock_);
        // Counted before the wait, so a stream still getting ready keeps the connection open. If
        // another stream ends meanwhile, the count goes from 2 to 1 and the connection is not
        // idle.
        ++open_;
    }
    if (ticket_) ticket_->use()->countRequest();

    const std::shared_ptr<QUICProxyConnection>& quic = connection_->quic();
    auto request = std::make_shared<HTTP3RequestStream>(stream, quic->queue());
    std::exception_ptr failure;
    try {
        auto ready = quic->awaitStream(stream, timeout_);
        co_await std::move(ready);
    } catch (...) {
        failure = std::current_exception();
    }
    // No XHTTPHTTP3Stream exists yet that could report the end, so the count is lowered here. If
    // this was the only stream and closesWhenIdle_ is set, the connection closes too.
    if (failure) {
        // The wait has cancelled the stream.
        countDown();
        std::rethrow_exception(failure);
    }
    request->sendHead(xhttpHeaderList<HTTP3HeaderField>(head, XHTTPPseudoOrder::authorityThenPath), endStream);
    // The weak pointer is filled only when the requester itself is owned by a shared_ptr;
    // otherwise it is empty and the stream would never be counted down.
    auto answer = std::make_shared<XHTTPHTTP3Stream>(request, weak_from_this());
    answer->read();
    co_return answer;
}

} // namespace muvelo

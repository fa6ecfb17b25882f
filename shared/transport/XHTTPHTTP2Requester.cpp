/*
 * Each call to request opens one new stream on the shared HTTP/2 session and returns a wrapper
 * around it. The wrapper and the endpoint registered with the session share one
 * XHTTPStreamResponse: the session fills it, and the caller takes the status and the body from it.
 * A stream place must be held before a stream is opened, either the one counted at construction or
 * a newly reserved one. The flag for the first place is swapped under the lock, so request and
 * releaseReserved cannot both use it.
 */
#include "shared/transport/XHTTPHTTP2Requester.h"

#include "platform/runtime/Continuation.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/xhttp/XHTTPHeaderList.h"

namespace muvelo {

namespace rt = platform::runtime;

namespace {

// The session's view of a request's response body.
class XHTTPResponseEndpoint final : public HTTP2StreamEndpoint {
public:
    explicit XHTTPResponseEndpoint(std::shared_ptr<XHTTPStreamResponse> response) : response_(std::move(response)) {}
    void deliver(Bytes bytes, std::function<void()> completion) override {
        response_->deliver(std::move(bytes), std::move(completion));
    }
    void finish() override { response_->finish(); }
    void abort(std::exception_ptr error) override { response_->fail(std::move(error)); }

private:
    // Shared with the XHTTPHTTP2Stream of the same request, so the session still has somewhere to
    // deliver after the caller has dropped its stream.
    std::shared_ptr<XHTTPStreamResponse> response_;
};

class XHTTPHTTP2Stream final : public XHTTPStream {
public:
    XHTTPHTTP2Stream(HTTP2Stream stream, std::shared_ptr<XHTTPStreamResponse> response)
        : stream_(std::move(stream)), response_(std::move(response)) {}

    void onResponse(ResponseHandler handler) override { response_->onResponse(std::move(handler)); }
    void attach(std::shared_ptr<SessionStreamEndpoint> endpoint) override { response_->attach(std::move(endpoint)); }
    void send(Bytes bytes, std::function<void(std::exception_ptr)> completion) override {
        stream_.send(std::move(bytes), std::move(completion));
    }
    void finish() override { stream_.finish(); }
    // Goes to the session by stream id and does not touch response_; a waiting handler or endpoint
    // hears of the cancellation only through what the session reports.
    void cancel() override { stream_.session()->cancel(stream_.id()); }

private:
    HTTP2Stream stream_;
    std::shared_ptr<XHTTPStreamResponse> response_;
};

} // namespace

XHTTPHTTP2Requester::XHTTPHTTP2Requester(std::shared_ptr<HTTP2Session> session, std::shared_ptr<XMUXTicket> ticket,
                                         bool reservedPlace)
    : session_(std::move(session)), ticket_(std::move(ticket)), reservedPlace_(reservedPlace) {}

void XHTTPHTTP2Requester::releaseReserved() {
    bool held = false;
    {
        std::lock_guard guard(lock_);
        held = std::exchange(reservedPlace_, false);
    }
    // Called after the lock is dropped, so the session is never entered with lock_ held. A second
    // call finds the flag false and gives nothing back.
    if (held) session_->releaseStream();
}

asio::awaitable<std::shared_ptr<XHTTPStream>> XHTTPHTTP2Requester::request(XHTTPRequestHead head, bool endStream) {
    bool held = false;
    {
        std::lock_guard guard(lock_);
        held = std::exchange(reservedPlace_, false);
    }
    // With the flag true, the first request skips reserveStream; the second finds it false, must
    // reserve, and throws if that is refused.
    if (!held && !session_->reserveStream()) throw HTTP2Error::noStreamAvailable();
    // Counted only once a place is secured, so a request refused for lack of one does not use up
    // the ticket.
    if (ticket_) ticket_->use()->countRequest();
    auto fields = xhttpHeaderList<HTTP2HeaderField>(head, XHTTPPseudoOrder::pathThenAuthority);
    auto response = std::make_shared<XHTTPStreamResponse>();
    std::shared_ptr<HTTP2Session> session = session_;
    // The response and the body are taken in the opening's own turn on the session's queue, before any
    // frame of the server can be read: nothing of them is missed however soon it comes.
    auto open = [&](rt::Continuation<HTTP2Stream> continuation) {
        // The callback copies session and response instead of referring to the coroutine's locals,
        // so both live as long as the callback is kept.
        session->openStream(std::move(fields), endStream,
                            [continuation, session, response](std::exception_ptr error, std::optional<HTTP2Stream> stream) {
                                if (error) return continuation.resume(error);
                                session->awaitResponse(stream->id(), [response](std::exception_ptr failure,
                                                                                HTTP2Session::Fields answer) {
                                    if (failure) response->fail(failure);
                                    else response->status(xhttpResponseStatus(answer));
                                });
                                session->attachEndpoint(stream->id(), std::make_shared<XHTTPResponseEndpoint>(response));
                                // Resuming comes last, when the status and the body already have a
                                // receiver. The move must also follow both uses of stream->id()
                                // above.
                                continuation.resume(std::move(*stream));
                            });
    };
    HTTP2Stream stream = co_await rt::withCheckedContinuation<HTTP2Stream>(open, "XHTTP HTTP/2 stream");
    co_return std::make_shared<XHTTPHTTP2Stream>(std::move(stream), std::move(response));
}

} // namespace muvelo

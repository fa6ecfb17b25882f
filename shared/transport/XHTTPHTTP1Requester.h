#pragma once

// XHTTP over HTTP/1.1 on connections of the requester's own. Uploads of a known length are pipelined on
// one kept-alive connection; every other request gets a connection that closes after its one response.
// A connection's state lives on the requester's queue; reading stops while a piece of a body waits for
// its endpoint, and the first failure closes the connection for every request still waiting on it.

#include "platform/net/Connection.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/model/FrontProxyDialer.h"
#include "shared/protocols/xhttp/XHTTPHTTP1Wire.h"
#include "shared/transport/ProxyTransportEndpoint.h"
#include "shared/transport/XHTTPRequester.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

namespace muvelo {

class TLSClientIdentityCache;

class XHTTPHTTP1Connection : public std::enable_shared_from_this<XHTTPHTTP1Connection> {
public:
    static constexpr std::size_t readLimit = 65536;

    XHTTPHTTP1Connection(std::shared_ptr<platform::net::Connection> connection, platform::runtime::SerialQueue queue,
                         bool keptAlive);
    ~XHTTPHTTP1Connection();

    bool isClosed() const { return closed_.load(); }
    // On the queue: the head is written and the response will reach `response`.
    void enqueue(std::shared_ptr<XHTTPStreamResponse> response, Bytes head);
    void sendBody(Bytes bytes, std::function<void(std::exception_ptr)> completion);
    void sendWithoutCompletion(Bytes bytes);
    // Fails every waiting request with the error and cancels the connection; once.
    void close(std::exception_ptr error);

private:
    void read();
    void received(std::optional<Bytes> data, bool isComplete, std::optional<platform::net::NWError> error);
    void parse();
    void delivered();
    void endResponse();
    void settleInputEnd();
    void readIfWanted();
    // On the queue; a null error closes quietly.
    void closeNow(std::exception_ptr error);

    const std::shared_ptr<platform::net::Connection> connection_;
    const platform::runtime::SerialQueue queue_;
    const bool keptAlive_;
    // On the queue.
    XHTTPHTTP1ResponseReader reader_;
    std::deque<std::shared_ptr<XHTTPStreamResponse>> waiting_;
    bool paused_ = false;
    bool receiving_ = false;
    bool inputEnded_ = false;
    // Written on the queue, read from anywhere.
    std::atomic<bool> closed_{false};
};

class XHTTPHTTP1Requester final : public XHTTPRequester {
public:
    static constexpr const char* queueLabel = "com.ravik.Muvelo.xhttp.http1";

    // `timeout` bounds the opening of every connection it makes; an endpoint behind a front proxy is
    // reached through `throughFront`; a TLS one builds its client identity through `identities`. The
    // openings' deadlines and the queue's run on `clock`.
    XHTTPHTTP1Requester(ProxyTransportEndpoint endpoint, double timeout, FrontProxyDialer throughFront,
                        std::shared_ptr<TLSClientIdentityCache> identities,
                        platform::runtime::Clock& clock = platform::runtime::Clock::system());
    ~XHTTPHTTP1Requester() override;

    // Errors of the connection's opening come through unchanged.
    asio::awaitable<std::shared_ptr<XHTTPStream>> request(XHTTPRequestHead head, bool endStream) override;
    void releaseReserved() override {}
    platform::runtime::SerialQueue queue() const override { return queue_; }

private:
    const ProxyTransportEndpoint endpoint_;
    const FrontProxyDialer throughFront_;
    const std::shared_ptr<TLSClientIdentityCache> identities_;
    const double timeout_;
    platform::runtime::Clock& clock_;
    const platform::runtime::SerialQueue queue_;
    std::mutex lock_;  // guards uploads_
    std::shared_ptr<XHTTPHTTP1Connection> uploads_;
};

} // namespace muvelo

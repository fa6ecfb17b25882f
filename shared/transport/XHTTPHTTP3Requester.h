#pragma once

// XHTTP over HTTP/3: every request a new request stream of one pooled HTTP/3 connection, counted on the
// connection's XMUX use when it has one. The first request takes the stream its creator opened in
// advance, when there is one; every later one opens its own.

#include "platform/net/Connection.h"
#include "shared/options/XMUXConnectionUse.h"
#include "shared/transport/HTTP3ProxyConnection.h"
#include "shared/transport/XHTTPRequester.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace muvelo {

class XHTTPHTTP3Requester final : public XHTTPRequester, public std::enable_shared_from_this<XHTTPHTTP3Requester> {
public:
    // `timeout`: how long a new request stream may take to become ready. With `closesWhenIdle` the QUIC
    // connection is closed as soon as none of this requester's streams is open (for a connection that
    // is not pooled).
    XHTTPHTTP3Requester(std::shared_ptr<HTTP3ProxyConnection> connection, double timeout,
                        std::shared_ptr<XMUXTicket> ticket,
                        std::shared_ptr<platform::net::Connection> firstStream = nullptr, bool closesWhenIdle = false);

    // Throws the stream opening's error (connectionClosed "no stream left on the connection", the end
    // error) or the readiness wait's.
    asio::awaitable<std::shared_ptr<XHTTPStream>> request(XHTTPRequestHead head, bool endStream) override;
    // Cancels the stream opened in advance when no request took it.
    void releaseReserved() override;
    platform::runtime::SerialQueue queue() const override { return connection_->quic()->queue(); }

    const std::shared_ptr<HTTP3ProxyConnection>& connection() const { return connection_; }
    // Request streams that have not ended.
    int64_t openStreams();
    // A stream of this requester has ended.
    void countDown();

private:
    const std::shared_ptr<HTTP3ProxyConnection> connection_;
    const double timeout_;
    const std::shared_ptr<XMUXTicket> ticket_;
    const bool closesWhenIdle_;
    std::mutex lock_;  // guards the two below
    std::shared_ptr<platform::net::Connection> firstStream_;
    int64_t open_ = 0;
};

} // namespace muvelo

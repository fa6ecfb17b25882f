#pragma once

// XHTTP over HTTP/2: every request a new stream of one pooled session, counted on the session's XMUX use
// when it has one. The first request takes the stream place the pool reserved for the requester; every
// later one reserves its own.

#include "shared/options/XMUXConnectionUse.h"
#include "shared/protocols/http2/HTTP2Session.h"
#include "shared/transport/XHTTPRequester.h"

#include <memory>
#include <mutex>

namespace muvelo {

class XHTTPHTTP2Requester final : public XHTTPRequester {
public:
    // `reservedPlace`: one stream place of the session is already counted for this requester.
    XHTTPHTTP2Requester(std::shared_ptr<HTTP2Session> session, std::shared_ptr<XMUXTicket> ticket,
                        bool reservedPlace = true);

    // Throws HTTP2Error noStreamAvailable when the session has no place, or the stream opening's error.
    asio::awaitable<std::shared_ptr<XHTTPStream>> request(XHTTPRequestHead head, bool endStream) override;
    void releaseReserved() override;
    platform::runtime::SerialQueue queue() const override { return session_->queue(); }

    const std::shared_ptr<HTTP2Session>& session() const { return session_; }

private:
    const std::shared_ptr<HTTP2Session> session_;
    const std::shared_ptr<XMUXTicket> ticket_;
    std::mutex lock_;  // guards reservedPlace_
    bool reservedPlace_;
};

} // namespace muvelo

#pragma once

// What carries the requests of an XHTTP tunnel: a requester over one HTTP version (HTTP/1.1 connections
// of its own, a stream of a pooled HTTP/2 session or HTTP/3 connection), and the request stream it gives
// back, whose response body reaches an attached endpoint. Every requester's streams keep their response
// in an XHTTPStreamResponse until the tunnel takes it, so that none of it depends on how early the tunnel
// asks.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/foundation/Bytes.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/protocols/xhttp/XHTTPRequests.h"
#include "shared/transport/LoopbackStreamBridge.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace muvelo {

class XHTTPStream {
public:
    // Called once: with the final status and no failure, or with a failure (the status then 0).
    using ResponseHandler = std::function<void(std::exception_ptr failure, int64_t status)>;

    virtual ~XHTTPStream() = default;
    virtual void onResponse(ResponseHandler handler) = 0;
    // The receiver of the response body.
    virtual void attach(std::shared_ptr<SessionStreamEndpoint> endpoint) = 0;
    virtual void send(Bytes bytes, std::function<void(std::exception_ptr)> completion) = 0;
    // Ends the request body.
    virtual void finish() = 0;
    // Abandons the request; a second call does nothing more.
    virtual void cancel() = 0;
};

class XHTTPRequester {
public:
    virtual ~XHTTPRequester() = default;
    // Hands the head on for sending and returns its stream; `endStream` when the request has no body.
    virtual asio::awaitable<std::shared_ptr<XHTTPStream>> request(XHTTPRequestHead head, bool endStream) = 0;
    // Gives back what it holds for a first request that will not come; later calls do nothing.
    virtual void releaseReserved() = 0;
    // Where its streams deliver their response bodies: the tunnel's bridge runs there.
    virtual platform::runtime::SerialQueue queue() const = 0;
};

// The response of one request stream as it arrives, held until the tunnel has registered its handler and
// attached its endpoint: the status (or a failure that came before it, given to a handler registered
// later), and the body pieces and end that came before the endpoint. Thread-safe; handlers and endpoints
// are called outside its lock.
class XHTTPStreamResponse {
public:
    void onResponse(XHTTPStream::ResponseHandler handler);
    void attach(std::shared_ptr<SessionStreamEndpoint> endpoint);

    // From the transport. Only the first status counts; after the end nothing more is passed on.
    void status(int64_t code);
    void deliver(Bytes bytes, std::function<void()> completion);
    void finish();
    void fail(std::exception_ptr error);

private:
    std::mutex lock_;
    XHTTPStream::ResponseHandler handler_;
    std::optional<int64_t> status_;
    std::exception_ptr failureBeforeStatus_;
    std::shared_ptr<SessionStreamEndpoint> endpoint_;
    bool attaching_ = false;  // the early pieces are being handed to the endpoint; later ones queue behind
    std::vector<std::pair<Bytes, std::function<void()>>> early_;
    bool ended_ = false;
    std::exception_ptr endError_;  // with ended_: how it ended
};

} // namespace muvelo

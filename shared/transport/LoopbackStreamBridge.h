#pragma once

// Hands one stream of a multiplexed carrier to an ordinary local connection: one end of a pair of
// connections joined inside the process (the one the consumer gets, with any protocol layers on top),
// and the copying between the other end and the carrier. No socket and no kernel round trip per chunk;
// an idle stream keeps no buffer.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/foundation/Bytes.h"
#include "platform/net/Connection.h"
#include "platform/net/Framer.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/transport/ProxyLayerRecord.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

// The receiving side of one multiplexed stream; the carrier calls it on the bridge's queue.
class SessionStreamEndpoint {
public:
    virtual ~SessionStreamEndpoint() = default;
    virtual void deliver(Bytes bytes, std::function<void()> completion) = 0;
    // The remote side ended its sending direction.
    virtual void finish() = 0;
    virtual void abort(std::exception_ptr error) = 0;
};

// The sending side of one multiplexed stream.
class SessionStreamCarrier {
public:
    virtual ~SessionStreamCarrier() = default;
    virtual void send(Bytes bytes, std::function<void(std::exception_ptr)> completion) = 0;
    // Ends the stream's sending direction.
    virtual void finish() = 0;
    // The most one send is given. Each chunk is one hand-over between the local side and the carrier,
    // so a carrier whose framing allows larger ones takes larger reads and fewer hand-overs per byte.
    virtual std::size_t sendChunk() const { return 32768; }
    // Reads of the local side under way at once: above one, the next chunk is read while the one before
    // is handed over, and sends may be given before the previous one completed.
    virtual std::size_t readsAhead() const { return 1; }
};

class LoopbackStreamBridge : public SessionStreamEndpoint, public std::enable_shared_from_this<LoopbackStreamBridge> {
public:
    using Protocols = std::vector<std::shared_ptr<const platform::net::FramerOptions>>;

    // Where the client's end (and a relay over it) runs: on another loop than the bridge's, which copies
    // there while the carrier seals and writes on its own; or on the bridge's own loop, so that one
    // flow takes one thread and no chunk or completion crosses between threads.
    enum class ClientLoop { other, bridges };

    LoopbackStreamBridge(platform::runtime::SerialQueue queue, std::shared_ptr<ProxyLayerRecord> record,
                         std::string clientLabel, std::function<std::exception_ptr(std::string)> openFailure,
                         Protocols clientLayers, bool serverFinishEndsStream,
                         ClientLoop clientLoop = ClientLoop::other);

    // The opening every creator runs: returns once the client is ready, or throws openFailure's error
    // ("the local hand-over did not connect in time" at the deadline) or the cancellation error.
    static asio::awaitable<void> open(std::shared_ptr<LoopbackStreamBridge> bridge, double timeout);

    void start(std::function<void(std::exception_ptr)> opened);
    void attach(std::shared_ptr<SessionStreamCarrier> carrier);
    void close();
    // Present after a successful opening.
    std::shared_ptr<platform::net::Connection> client() const;

    void deliver(Bytes bytes, std::function<void()> completion) override;
    void finish() override;
    void abort(std::exception_ptr error) override;

private:
    void clientStateChanged(platform::net::ConnectionState state);
    void failOpening(const std::string& text);
    void startUpload();
    void upload();
    void uploadReceived(std::optional<Bytes> data, bool ends);
    void uploadEnded();
    void endIfBothDirectionsDone();
    void closeOnQueue();

    platform::runtime::SerialQueue queue_;
    std::shared_ptr<ProxyLayerRecord> record_;
    std::string clientLabel_;
    std::function<std::exception_ptr(std::string)> openFailure_;
    Protocols clientLayers_;
    bool serverFinishEndsStream_;
    ClientLoop clientLoop_;
    std::shared_ptr<platform::net::Connection> client_;
    // The pair's other end, on the bridge's queue.
    std::shared_ptr<platform::net::Connection> accepted_;
    std::function<void(std::exception_ptr)> opened_;
    std::shared_ptr<SessionStreamCarrier> carrier_;
    bool serverHasFinished_ = false;
    bool uploadHasEnded_ = false;
    bool isFinished_ = false;
    mutable std::mutex clientLock_;
};

// The bridge seen through a protocol module's own endpoint interface of the same shape (those modules
// sit below this one and cannot name SessionStreamEndpoint).
template <class Endpoint>
class BridgeEndpointAs final : public Endpoint {
public:
    explicit BridgeEndpointAs(std::shared_ptr<LoopbackStreamBridge> bridge) : bridge_(std::move(bridge)) {}
    void deliver(Bytes bytes, std::function<void()> completion) override {
        bridge_->deliver(std::move(bytes), std::move(completion));
    }
    void finish() override { bridge_->finish(); }
    void abort(std::exception_ptr error) override { bridge_->abort(std::move(error)); }

private:
    std::shared_ptr<LoopbackStreamBridge> bridge_;
};

} // namespace muvelo

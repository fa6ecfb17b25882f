#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Bytes.h"
#include "platform/net/Endpoint.h"
#include "platform/net/Interface.h"
#include "platform/net/NWError.h"
#include "platform/net/Parameters.h"
#include "platform/runtime/SerialQueue.h"

namespace muvelo::platform::net {

struct ConnectionState {
    enum class Kind { setup, preparing, waiting, ready, failed, cancelled };
    Kind kind = Kind::setup;
    std::optional<NWError> error;  // with waiting and failed

    static ConnectionState setup() { return {Kind::setup, {}}; }
    static ConnectionState preparing() { return {Kind::preparing, {}}; }
    static ConnectionState waiting(NWError e) { return {Kind::waiting, e}; }
    static ConnectionState ready() { return {Kind::ready, {}}; }
    static ConnectionState failed(NWError e) { return {Kind::failed, e}; }
    static ConnectionState cancelled() { return {Kind::cancelled, {}}; }
    friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
};
std::string stateName(const ConnectionState& state);  // "ready", "waiting(ECONNREFUSED)", ...

// The message context of a send or a receive. Only a finalMessage send that is complete half-closes.
enum class ContentContext { defaultMessage, finalMessage, defaultStream };

// Called once when the stack took every byte of the send, or with its error. An empty function asks
// for nothing (an idempotent send).
using SendCompletion = std::function<void(std::optional<NWError>)>;
// (data, context, isComplete, error): end of stream is isComplete with no or empty data and no error.
using ReceiveCompletion =
    std::function<void(std::optional<Bytes>, std::optional<ContentContext>, bool, std::optional<NWError>)>;
// (datagrams, error): at least one datagram, in arrival order, or none and the error.
using DatagramsCompletion = std::function<void(std::vector<Bytes>, std::optional<NWError>)>;

// What became of datagrams sent in one call: how many went and their bytes, and the error of each
// one that did not, by its place in the call, in order.
struct DatagramBatchResult {
    std::size_t sent = 0;
    std::size_t sentBytes = 0;
    std::vector<std::pair<std::size_t, NWError>> failures;
};
// Called once, after every datagram of the call completed.
using DatagramBatchCompletion = std::function<void(DatagramBatchResult)>;

struct ConnectionPath {
    enum class Status { satisfied, unsatisfied };
    Status status = Status::satisfied;
    std::optional<Endpoint> localEndpoint;
    std::optional<Endpoint> remoteEndpoint;
    // The egress interface first, when known.
    std::vector<Interface> availableInterfaces;
};

struct TLSMetadata {
    uint16_t negotiatedProtocolVersion = 0;  // 0x0303, 0x0304
    std::optional<std::string> negotiatedApplicationProtocol;
};

struct TCPMetadata {
    // Bytes sent and awaiting acknowledgement (what the watch of a departing upstream waits on).
    uint32_t availableSendBuffer = 0;
    uint32_t unsentBytes = 0;          // bytes queued in the kernel, not yet sent
};

struct DataTransferReport {
    uint64_t applicationBytesSent = 0;      // handed to the connection
    uint64_t applicationBytesReceived = 0;  // delivered by it
    uint64_t transportBytesSent = 0;           // put on the wire, retransmissions included (TCP only)
    uint64_t transportBytesRetransmitted = 0;  // of those, sent again (TCP only)
};

// A period of byte counting started on a connection; collect() ends it and reports its deltas, and
// the next period of the same report starts where that collect left off.
// A connection stacked on others (TLS, framers) reports the figures of the socket at its bottom.
class PendingDataTransferReport {
public:
    virtual ~PendingDataTransferReport() = default;
    // The completion runs on the queue given, once.
    virtual void collect(runtime::SerialQueue queue, std::function<void(DataTransferReport)> completion) = 0;
};

// A connection in the platform's shape. Every handler and completion runs on the queue given to
// start() (before start, on a queue of the connection's own), never inline and never under a lock;
// every completion runs exactly once, also at teardown (then with an error).
class Connection : public std::enable_shared_from_this<Connection> {
public:
    using StateHandler = std::function<void(ConnectionState)>;

    // TCP, TLS over TCP or UDP by the parameters, with their framers on top; unstarted. Its I/O runs on
    // the event loop of `loopOf` when given (a queue of makeSameThreadQueue or EventLoop::sharedQueue),
    // else on the caller's loop or the next.
    static std::shared_ptr<Connection> make(Endpoint endpoint, Parameters parameters,
                                            const std::optional<runtime::SerialQueue>& loopOf = std::nullopt);

    virtual ~Connection() = default;

    // Replaces the handler; an empty function clears it. A state is given to the handler that is set
    // when the state is delivered.
    virtual void setStateUpdateHandler(StateHandler handler) = 0;
    // false = not viable while ready; true again when it recovers.
    virtual void setViabilityUpdateHandler(std::function<void(bool)> handler) = 0;
    virtual void setBetterPathUpdateHandler(std::function<void(bool)> handler) = 0;
    virtual void setPathUpdateHandler(std::function<void(ConnectionPath)> handler) = 0;

    virtual void start(runtime::SerialQueue queue) = 0;
    virtual ConnectionState state() const = 0;

    // A serial queue on the thread this connection's I/O runs on (for a socket connection, the queue
    // its own work runs on, shared by every connection on its event loop). Given to start() of this
    // connection, and of the other side of a relay made while running on it, it keeps the relay on
    // one thread and lets both make their completions into it directly: no hand-off for any.
    virtual runtime::SerialQueue makeSameThreadQueue(std::string label) const {
        return runtime::SerialQueue(std::move(label));
    }

    virtual void send(std::optional<Bytes> content, ContentContext context, bool isComplete,
                      SendCompletion completion) = 0;
    // Completes with at least `minimum` bytes (at most `maximum`), at end of stream, or on error;
    // receives are served in order. On a datagram connection: one datagram per receive.
    virtual void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) = 0;
    // On a datagram connection: every datagram that has arrived, at least one and at most
    // `maximumCount`, each cut to `maximumSize`, in one completion; served in order with receive().
    // A connection that cannot read several at once (the default) completes with one.
    virtual void receiveDatagrams(std::size_t maximumCount, std::size_t maximumSize, DatagramsCompletion completion);
    // Sends each datagram as send() would, in order, ahead of the sends after this call, and completes
    // once for all of them. A socket connection hands them to its socket together (as few system calls
    // as the batch allows, one hand-off to its loop); the default makes one send() each.
    virtual void sendDatagrams(std::vector<Bytes> datagrams, DatagramBatchCompletion completion);

    // Idempotent, from any thread: pending operations complete with ECANCELED, then a graceful close.
    virtual void cancel() = 0;
    // Aborts without a graceful close (TCP reset).
    virtual void forceCancel() = 0;

    virtual const Endpoint& endpoint() const = 0;
    virtual const Parameters& parameters() const = 0;
    virtual std::optional<ConnectionPath> currentPath() const = 0;
    virtual std::optional<TLSMetadata> tlsMetadata() const = 0;
    virtual std::optional<TCPMetadata> tcpMetadata() const = 0;
    virtual std::shared_ptr<PendingDataTransferReport> startDataTransferReport() = 0;
    // The same for a reader of the bytes handed to and delivered by the connection alone: its
    // transport figures may stay 0, which spares the socket's reading where that is a system call.
    virtual std::shared_ptr<PendingDataTransferReport> startApplicationBytesReport() { return startDataTransferReport(); }
};

// Two connected stream connections over socketpair(AF_UNIX), unstarted.
std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> makeLocalPair();

// Takes ownership of `fd`, a connected TCP socket made elsewhere (an accepted app connection), as an
// unstarted connection that is ready once started; none (and `fd` closed) when it is not one. Its I/O
// runs on the event loop of `loopOf` when given (a queue of makeSameThreadQueue, so that a relay with
// that connection crosses no thread), else on the caller's loop or the next.
std::shared_ptr<Connection> adoptConnectedStream(int fd,
                                                 const std::optional<runtime::SerialQueue>& loopOf = std::nullopt);

}  // namespace muvelo::platform::net

#pragma once

// Internal to platform/net sources: the socket-backed connection (TCP, TLS over TCP, UDP, Unix).

#include <asio/generic/datagram_protocol.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/net/Connection.h"
#include "platform/net/PathMonitor.h"
#include "platform/net/detail/ConnectionHandlers.h"
#include "platform/net/detail/Runtime.h"
#include "platform/tls/ClientSession.h"

namespace muvelo::platform::net {

// Bytes read from a stream and not yet received: read buffers in arrival order, each kept whole so
// that a receive can take one as it is, the first consumed up to an offset.
class SocketInbound {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Adds the first `n` bytes of `chunk` (a pooled read buffer, given back when not kept). Small
    // pieces, or any piece when `coalesce`, are copied into the last buffer while it has room.
    void append(Bytes&& chunk, std::size_t n, bool coalesce);
    // Takes at least `atLeast` and at most `atMost` bytes (atLeast <= atMost <= size()): the first
    // buffer whole when it fits and is worth handing over, else a copy of `atMost` bytes.
    Bytes take(std::size_t atLeast, std::size_t atMost);
    // Everything, in one buffer.
    Bytes takeAll();

private:
    std::vector<Bytes> chunks_;
    std::size_t offset_ = 0;  // into chunks_.front()
    std::size_t size_ = 0;
};

// A first-in first-out list of a connection's pending work. Holds no memory until something is
// queued and only the slots in use after (a deque takes more than half a kilobyte at once, and
// every idle relay keeps a few such lists per connection). References to queued items last until
// the next push; the buffers their byte vectors own never move.
template <class T>
class SocketWorkQueue {
public:
    SocketWorkQueue() = default;
    SocketWorkQueue(SocketWorkQueue&& other) noexcept
        : items_(std::move(other.items_)), head_(std::exchange(other.head_, 0)) {
        other.items_.clear();
    }
    SocketWorkQueue& operator=(SocketWorkQueue&& other) noexcept {
        items_ = std::move(other.items_);
        head_ = std::exchange(other.head_, 0);
        other.items_.clear();
        return *this;
    }

    bool empty() const { return head_ == items_.size(); }
    std::size_t size() const { return items_.size() - head_; }
    T& front() { return items_[head_]; }
    void push_back(T&& item) { items_.push_back(std::move(item)); }
    template <class... Args>
    T& emplace_back(Args&&... args) {
        return items_.emplace_back(std::forward<Args>(args)...);
    }
    // The slot taken is emptied at once (it may hold a completion that owns its caller); the slots
    // before the head are reclaimed once they make up half of the list.
    void pop_front() {
        items_[head_] = T();
        ++head_;
        if (head_ == items_.size()) {
            items_.clear();
            head_ = 0;
        } else if (head_ >= kCompactAfter && 2 * head_ >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    void clear() {
        items_.clear();
        head_ = 0;
    }
    auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    auto end() { return items_.end(); }

private:
    static constexpr std::size_t kCompactAfter = 16;
    std::vector<T> items_;
    std::size_t head_ = 0;
};

class SocketConnection final : public Connection {
public:
    using StreamSocket = asio::generic::stream_protocol::socket;
    using DatagramSocket = asio::generic::datagram_protocol::socket;

    // A client connection to the endpoint.
    SocketConnection(Endpoint endpoint, Parameters parameters);
    // An already connected stream (accepted, or one end of a pair); ready once started. Its I/O
    // moves to `loop` (default: the caller's event loop, or the next one).
    SocketConnection(StreamSocket socket, Endpoint remote, Parameters parameters,
                     std::optional<asio::any_io_executor> loop = std::nullopt);
    ~SocketConnection() override;

    void setStateUpdateHandler(StateHandler handler) override;
    void setViabilityUpdateHandler(std::function<void(bool)> handler) override;
    void setBetterPathUpdateHandler(std::function<void(bool)> handler) override;
    void setPathUpdateHandler(std::function<void(ConnectionPath)> handler) override;
    void start(Queue queue) override;
    ConnectionState state() const override;
    // The queue the connection's own work runs on, shared by every connection on its event loop
    // (the label is not taken): completions delivered to it, for this connection or another one on
    // the loop, are made from the connection's own work without a hand-off.
    Queue makeSameThreadQueue(std::string) const override { return strand_; }
    void send(std::optional<Bytes> content, ContentContext context, bool isComplete, SendCompletion completion) override;
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override;
    void cancel() override;
    void forceCancel() override;
    const Endpoint& endpoint() const override { return endpoint_; }
    const Parameters& parameters() const override { return parameters_; }
    std::optional<ConnectionPath> currentPath() const override;
    std::optional<TLSMetadata> tlsMetadata() const override;
    std::optional<TCPMetadata> tcpMetadata() const override;
    std::shared_ptr<PendingDataTransferReport> startDataTransferReport() override;

    // The splice relay (Splice.cpp): whether the parameters allow one, and its start on our strand.
    bool spliceableParameters() const {
        return !parameters_.tlsOptions && !isDatagram() && parameters_.applicationProtocols.empty();
    }
    void spliceTo(std::shared_ptr<SocketConnection> to, Queue queue,
                  std::function<void(uint64_t, std::optional<NWError>)> completion,
                  std::function<void()> sourceEnded = {},
                  std::function<void(uint64_t, bool)> progress = {});

    struct Counters {
        uint64_t sent = 0, received = 0, transport = 0, retransmitted = 0;
    };
    Counters counters() const;

private:
    enum class Phase { idle, resolving, connecting, waiting, handshaking, ready, failed, cancelled };
    struct SendOp {
        std::optional<Bytes> content;
        ContentContext context;
        bool isComplete;
        SendCompletion completion;
    };
    struct ReceiveOp {
        std::size_t minimum, maximum;
        ReceiveCompletion completion;
    };
    struct Attempt;
    struct Splice;
    void spliceStep(const std::shared_ptr<Splice>& splice);
    void spliceFinish(const std::shared_ptr<Splice>& splice, std::optional<NWError> error);
    void endSplices(NWError error);

    SocketConnection(Endpoint endpoint, Parameters parameters, asio::any_io_executor loop);

    bool isDatagram() const { return parameters_.transport == TransportProtocol::udp; }
    std::shared_ptr<SocketConnection> self() { return std::static_pointer_cast<SocketConnection>(shared_from_this()); }

    // All below run on strand_.
    void begin();
    void resolve();
    void connectTo(std::vector<asio::ip::tcp::endpoint> addresses);
    void launchAttempt();
    void attemptFinished(const std::shared_ptr<Attempt>& attempt, std::error_code ec);
    void connected(StreamSocket socket);
    void connectDatagram(std::vector<asio::ip::tcp::endpoint> addresses);
    void enterWaiting(NWError error);
    void continueHandshake();
    void becomeReady();
    void fail(NWError error);
    void doCancel(bool force);
    void closeSockets(bool abortive);

    void maybeRead();
    void onReadable(std::error_code ec);
    // Moves what the TLS session can decrypt into the inbound buffer; false once that failed.
    bool decryptInbound();
    void serveReceives();
    void serveDatagramReceives();
    void maybeWrite();
    void writeWire(std::function<void(std::error_code)> then);
    // Sends taken from the front of sends_ and written in one go: they complete once it is written.
    struct SendBatch {
        std::size_t count = 0, bytes = 0;
        bool closesWrite = false;
    };
    void sendsWritten(SendBatch batch, std::error_code ec);
    void pumpWire();
    void halfClose();

    void emit(ConnectionState state) { handlers_.emit(state); }
    template <class Work>
    void deliver(Work&& work) {
        handlers_.deliver(std::forward<Work>(work));
    }
    void completeSend(SendCompletion completion, std::optional<NWError> error) {
        handlers_.completeSend(std::move(completion), error);
    }
    void completeReceive(ReceiveCompletion completion, std::optional<Bytes> data, std::optional<ContentContext> context,
                         bool isComplete, std::optional<NWError> error) {
        handlers_.completeReceive(std::move(completion), std::move(data), context, isComplete, error);
    }
    void failAllPending(NWError error);
    void publishFd(int fd);
    void watchPath();
    void pathChanged(const Path& path, bool changed);

    const Endpoint endpoint_;
    const Parameters parameters_;
    // The event loop every I/O object and the strand of this connection live on.
    const asio::any_io_executor loop_;
    Strand strand_;
    ConnectionHandlers handlers_;

    mutable std::mutex mutex_;  // the fields up to fd_
    std::function<void(bool)> viabilityHandler_, betterPathHandler_;
    std::function<void(ConnectionPath)> pathHandler_;
    std::optional<TLSMetadata> tlsMetadata_;
    int fd_ = -1;
    std::shared_ptr<Splice> spliceInto_;  // a splice relay writing into us

    std::atomic<uint64_t> bytesSent_{0}, bytesReceived_{0};

    // Strand-only state.
    Phase phase_ = Phase::idle;
    // What finding and reaching the peer takes, made when first needed and dropped once the
    // connection is ready or ended: an established connection does not carry it.
    struct Establishment {
        explicit Establishment(const asio::any_io_executor& loop) : resolver(loop), retryTimer(loop), staggerTimer(loop) {}
        asio::ip::tcp::resolver resolver;
        asio::steady_timer retryTimer;
        asio::steady_timer staggerTimer;
        std::vector<asio::ip::tcp::endpoint> addresses;
        std::size_t nextAddress = 0;
        std::vector<std::shared_ptr<Attempt>> attempts;
        std::optional<NWError> firstAttemptError;
    };
    Establishment& establishing();
    // Cancels what is under way (a handler queued meanwhile sees the phase moved on) and drops it.
    void endEstablishment();
    std::unique_ptr<Establishment> establishment_;
    std::optional<StreamSocket> stream_;
    std::optional<DatagramSocket> datagram_;
    std::unique_ptr<tls::ClientSession> tls_;
    SocketWorkQueue<SendOp> sends_;
    SocketWorkQueue<ReceiveOp> receives_;
    SocketInbound inbound_;
    SocketWorkQueue<Bytes> datagrams_;
    // Datagrams and handshake records only: a stream takes a pooled buffer when readable.
    std::vector<uint8_t> readBuffer_;
    Bytes wire_;
    struct WireWrite {
        std::vector<Bytes> buffers;
        std::function<void(std::error_code)> then;
        std::optional<SendBatch> sends;  // instead of `then`
    };
    void queueWire(WireWrite write);
    SocketWorkQueue<WireWrite> wireQueue_;
    // The buffer list of the last write done, kept for the next one.
    std::vector<Bytes> spareWireList_;
    // The gather list of the write in progress (one at a time), kept for the next one.
    std::vector<asio::const_buffer> gather_;
    bool wireBusy_ = false;
    bool reading_ = false;
    bool mayHaveData_ = false;
    bool insideRead_ = false;  // while onReadable runs
    std::shared_ptr<Splice> splice_;  // while a splice relay reads from us  // the socket may hold bytes no readiness event will announce
    bool writing_ = false;
    bool endOfStream_ = false;
    bool halfClosed_ = false;
    std::optional<NWError> terminalError_;
    bool datagramWaiting_ = false;
    uint64_t pathToken_ = 0;
    bool pathSeen_ = false;
    std::optional<bool> viable_;
    std::optional<std::string> egressName_;
    std::optional<std::string> firstInterface_;
};

}  // namespace muvelo::platform::net

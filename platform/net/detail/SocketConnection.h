#pragma once

// Internal to platform/net sources: the socket-backed connection (TCP, TLS over TCP, UDP, Unix).

#include <asio/generic/datagram_protocol.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "platform/net/Connection.h"
#include "platform/net/PathMonitor.h"
#include "platform/net/ConnectionHandlers.h"
#include "platform/net/IOExecutor.h"
#include "platform/net/LoopSocket.h"
#include "platform/tls/ClientSession.h"

namespace muvelo::platform::net {

// A first-in first-out list of a connection's pending work. The first item is kept in place and
// only more than one at a time takes memory, kept while the list stays busy and given back once it
// is empty: an idle connection keeps its one pending receive without a block of its own.
// References to queued items last until the next push or pop; the buffers their byte vectors own
// never move.
template <class T>
class SocketWorkQueue {
public:
    SocketWorkQueue() = default;
    SocketWorkQueue(SocketWorkQueue&& other) noexcept { *this = std::move(other); }
    SocketWorkQueue& operator=(SocketWorkQueue&& other) noexcept {
        first_.reset();
        if (other.first_) first_.emplace(std::move(*other.first_));
        more_ = std::move(other.more_);
        other.first_.reset();
        return *this;
    }

    bool empty() const { return !first_; }
    std::size_t size() const { return first_ ? 1 + (more_ ? more_->items.size() - more_->head : 0) : 0; }
    T& front() { return *first_; }
    T& back() { return more_ && more_->head < more_->items.size() ? more_->items.back() : *first_; }
    // The i-th item from the front (i < size()).
    T& operator[](std::size_t i) { return i == 0 ? *first_ : more_->items[more_->head + i - 1]; }
    void push_back(T&& item) { emplace_back(std::move(item)); }
    template <class... Args>
    T& emplace_back(Args&&... args) {
        if (!first_) return first_.emplace(std::forward<Args>(args)...);
        if (!more_) {
            more_ = std::make_unique<More>();
            more_->items.reserve(kFirstSpill);
        }
        return more_->items.emplace_back(std::forward<Args>(args)...);
    }
    // The slot taken is emptied at once (it may hold a completion that owns its caller).
    void pop_front() {
        first_.reset();
        if (!more_) return;
        if (more_->head == more_->items.size()) {
            more_.reset();  // nothing left
            return;
        }
        first_.emplace(std::move(more_->items[more_->head]));
        more_->items[more_->head] = T();
        ++more_->head;
        if (more_->head == more_->items.size()) {
            more_->items.clear();
            more_->head = 0;
        } else if (more_->head >= kCompactAfter && 2 * more_->head >= more_->items.size()) {
            more_->items.erase(more_->items.begin(), more_->items.begin() + static_cast<std::ptrdiff_t>(more_->head));
            more_->head = 0;
        }
    }
    void clear() {
        first_.reset();
        more_.reset();
    }

private:
    static constexpr std::size_t kCompactAfter = 16;
    static constexpr std::size_t kFirstSpill = 4;
    struct More {
        std::vector<T> items;
        std::size_t head = 0;
    };
    std::optional<T> first_;
    std::unique_ptr<More> more_;
};

// Bytes read from a stream and not yet received: read buffers in arrival order, each kept whole so
// that a receive can take one as it is, the first consumed up to an offset.
class SocketInbound {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Adds the first `n` bytes of `chunk` (a pooled read buffer, given back when not kept). Small
    // pieces, or any piece when `coalesce`, are copied into the last buffer while it has room.
    void append(Bytes&& chunk, std::size_t n, bool coalesce);
    // Adds a copy of `n` bytes read elsewhere (the stack), into the last buffer while it has room.
    void appendCopy(const std::uint8_t* bytes, std::size_t n);
    // Takes at least `atLeast` and at most `atMost` bytes (atLeast <= atMost <= size()): the first
    // buffer whole when it fits and is worth handing over, else a copy of `atMost` bytes.
    Bytes take(std::size_t atLeast, std::size_t atMost);
    // Everything, in one buffer.
    Bytes takeAll();

private:
    // The first buffer in place, so that a flow's short exchanges, one buffer at a time, take no list
    // block each; an emptied list gives its room back, so an idle connection keeps none.
    SocketWorkQueue<Bytes> chunks_;
    // Far below 4 GiB (what is read ahead is bounded): every connection keeps them.
    uint32_t offset_ = 0;  // into chunks_.front()
    uint32_t size_ = 0;
};

class DatagramCompletionFlush;

class SocketConnection final : public Connection {
public:
    using StreamSocket = asio::generic::stream_protocol::socket;
    using DatagramSocket = asio::generic::datagram_protocol::socket;

    // A client connection to the endpoint, its I/O on the caller's event loop (or the next one), or on
    // `loop` (a loop's executor or a strand over one).
    SocketConnection(Endpoint endpoint, Parameters parameters);
    SocketConnection(Endpoint endpoint, Parameters parameters, const asio::any_io_executor& loop);
    // An already connected stream (accepted, or one end of a pair); ready once started. Its I/O
    // moves to `loop` (default: the caller's event loop, or the next one).
    SocketConnection(StreamSocket socket, Endpoint remote, Parameters parameters,
                     std::optional<asio::any_io_executor> loop = std::nullopt);
    // The same for a socket made on a loop: when that is the connection's loop it stays registered as
    // it is, else it moves there by its descriptor.
    SocketConnection(LoopStreamSocket socket, Endpoint remote, Parameters parameters,
                     std::optional<asio::any_io_executor> loop = std::nullopt);
    // The same for a bare descriptor of such a stream: registered once, on its loop, with no other
    // reactor first.
    SocketConnection(int connectedFD, int family, int protocol, Endpoint remote, Parameters parameters,
                     std::optional<asio::any_io_executor> loop = std::nullopt);
    ~SocketConnection() override;

    void setStateUpdateHandler(StateHandler handler) override;
    void setViabilityUpdateHandler(std::function<void(bool)> handler) override;
    void setBetterPathUpdateHandler(std::function<void(bool)> handler) override;
    void setPathUpdateHandler(std::function<void(ConnectionPath)> handler) override;
    void start(runtime::SerialQueue queue) override;
    ConnectionState state() const override;
    // The queue the connection's own work runs on, shared by every connection on its event loop
    // (the label is not taken): completions delivered to it, for this connection or another one on
    // the loop, are made from the connection's own work without a hand-off.
    runtime::SerialQueue makeSameThreadQueue(std::string) const override { return strand(); }
    void send(std::optional<Bytes> content, ContentContext context, bool isComplete, SendCompletion completion) override;
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override;
    void receiveDatagrams(std::size_t maximumCount, std::size_t maximumSize, DatagramsCompletion completion) override;
    void sendDatagrams(std::vector<Bytes> datagrams, DatagramBatchCompletion completion) override;
    void cancel() override;
    void forceCancel() override;
    const Endpoint& endpoint() const override { return endpoint_; }
    const Parameters& parameters() const override { return *parameters_; }
    std::optional<ConnectionPath> currentPath() const override;
    std::optional<TLSMetadata> tlsMetadata() const override;
    std::optional<TCPMetadata> tcpMetadata() const override;
    std::shared_ptr<PendingDataTransferReport> startDataTransferReport() override;
    std::shared_ptr<PendingDataTransferReport> startApplicationBytesReport() override;

    // The splice relay (Splice.cpp): whether the parameters allow one, and its start on our strand.
    bool spliceableParameters() const {
        return !parameters_->tlsOptions && !isDatagram() && parameters_->applicationProtocols.empty();
    }
    void spliceTo(std::shared_ptr<SocketConnection> to, runtime::SerialQueue queue,
                  std::function<void(uint64_t, std::optional<NWError>)> completion,
                  std::function<void()> sourceEnded = {},
                  std::function<void(uint64_t, bool)> progress = {});

    struct Counters {
        uint64_t sent = 0, received = 0, transport = 0, retransmitted = 0;
    };
    // Without `transport`, the kernel's figures (a system call) are left 0.
    Counters counters(bool transport = true) const;

private:
    // Sockets are bound to their event loop's own executor: a type-erased one would take more room
    // in the socket and in every operation pending on it.
    using LoopExecutor = asio::io_context::executor_type;
    using LoopStrand = asio::strand<LoopExecutor>;
    using Stream = asio::basic_stream_socket<asio::generic::stream_protocol, LoopExecutor>;
    using Datagram = asio::basic_datagram_socket<asio::generic::datagram_protocol, LoopExecutor>;

    enum class Phase : uint8_t { idle, resolving, connecting, waiting, handshaking, ready, failed, cancelled };
    struct SendOp {
        Bytes content;
        SendCompletion completion;
        ContentContext context = ContentContext::defaultMessage;
        bool hasContent = false;  // a datagram send without content sends nothing
        bool isComplete = false;
        // A datagram of a batch its caller wrote at once: 0 once sent, else the errno it failed
        // with; -1 while it waits for the strand to write it.
        int written = -1;
    };
    struct ReceiveOp {
        std::size_t minimum, maximum;
        ReceiveCompletion completion;
    };
    // A datagram connection's receive: one datagram through `one`, or up to `count` through `many`.
    struct DatagramReceive {
        std::size_t count = 0;  // 0: one
        std::size_t maximum = 0;
        ReceiveCompletion one;
        DatagramsCompletion many;
    };
    // What only a datagram connection has, made with it.
    struct DatagramIO {
        // Strand-only.
        SocketWorkQueue<Bytes> arrived;
        SocketWorkQueue<DatagramReceive> receives;
        // The last read left the socket empty, so the next arrival wakes a wait (the loop's epoll
        // reports only new arrivals).
        bool drained = false;
        // Sends made from any thread, taken onto the strand together: one hand-off for a burst. The
        // lock is one of those connections share (held only to hand a send over), not one each.
        std::mutex& postLock() const { return connectionLock(this); }
        std::vector<SendOp> posted;  // under postLock
        bool postScheduled = false;  // under postLock
        bool cancelling = false;     // under postLock: later sends queue behind the cancel, one by one
        // Under postLock: the socket a batch from another thread is written to at once, while the
        // strand has no send queued and the connection is ready; -1 otherwise. The strand sets it and
        // clears it before it ends; a send queued for the strand clears it, so later ones keep order.
        int directFd = -1;
        // Set under postLock: batches written by their callers wait in `posted` for their completions,
        // with no hand-off posted. A read waiting on the socket brings the strand round (a reply), which
        // takes them first; else the loop's flush timer hands them to the strand within kHeldFor.
        // Read without the lock as a hint.
        std::atomic<bool> held{false};
        // Strand-written: a read waits on the socket. Read by callers without the lock as a hint.
        std::atomic<bool> readWaiting{false};
    };
    struct Attempt;
    struct Splice;
    void spliceStep(const std::shared_ptr<Splice>& splice);
    static bool spliceSendsBuffered(const std::shared_ptr<Splice>& splice);
    void spliceFinish(const std::shared_ptr<Splice>& splice, std::optional<NWError> error);
    void endSplices(NWError error);

    bool isDatagram() const { return parameters_->transport == TransportProtocol::udp; }
    std::shared_ptr<SocketConnection> self() { return std::static_pointer_cast<SocketConnection>(shared_from_this()); }
    Stream* stream() { return std::get_if<Stream>(&socket_); }
    Datagram* datagram() { return std::get_if<Datagram>(&socket_); }
    // Guards the fields marked so: one of the locks connections share instead of carrying one each.
    std::mutex& lock() const;

    // Handlers of the strand: a waiter resumed from one continues once it has returned rather than
    // going round the loop (see runtime::runResumingStep).
    template <class Handler>
    auto onStrand(Handler handler);
    template <class Handler>
    void postOnStrand(Handler handler);

    // All below run on strand().
    void begin();
    void resolve();
    void connectTo(std::vector<asio::ip::tcp::endpoint> addresses);
    void launchAttempt();
    static std::error_code connectOutcome(Attempt& attempt);
    void startConnect(const std::shared_ptr<Attempt>& attempt, const asio::generic::stream_protocol::endpoint& target);
    void attemptFinished(const std::shared_ptr<Attempt>& attempt, std::error_code ec);
    void connected(Stream socket);
    void connectDatagram(std::vector<asio::ip::tcp::endpoint> addresses);
    void enterWaiting(NWError error);
    void continueHandshake();
    void becomeReady();
    void fail(NWError error);
    void doCancel(bool force);
    void closeSockets(bool abortive);

    // `drainedNow`: a read of this step of the strand found the socket empty.
    void maybeRead(bool drainedNow = false);
    void onReadable(std::error_code ec);
    // Queues a wait for the stream to turn readable with the loop's reactor, its end stepping
    // `splice` when given, else reading (onReadable). `drained`: a read or splice of this step of
    // the strand found the socket empty (EAGAIN).
    void waitReadable(std::shared_ptr<Splice> splice, bool drained);
    struct ReadableWaitOp;
    friend struct ReadableWaitOp;
    struct SpliceWaitOp;
    friend struct SpliceWaitOp;
    // Moves what the TLS session can decrypt into the inbound buffer; false once that failed.
    bool decryptInbound();
    void serveReceives();
    void serveDatagramReceives();
    // A datagram connection's reads (recvmmsg) while a receive waits, and its sends (sendmmsg).
    void readDatagrams();
    // What a read of the loop's reactor took off the socket; `emptied` when it left none behind.
    void datagramsArrived(std::error_code ec, std::vector<Bytes> arrived, bool emptied);
    struct DatagramReadOp;
    friend struct DatagramReadOp;
    void writeDatagrams();
    void postDatagramSend(SendOp op);
    // Hands `count` sends over in order, as one; `make(i)` makes the i-th. From another thread than
    // the strand's, they are written at once when they can be.
    template <class Make>
    void postDatagramSends(std::size_t count, bool fromElsewhere, Make&& make);
    void takePostedDatagramSends();
    // Takes batches held for the strand's next turn, if any (strand-only).
    void takeHeldDatagramSends();
    friend class DatagramCompletionFlush;
    // Lets batches from other threads be written at once, or stops that (strand-only).
    void openDirectSends();
    void closeDirectSends();
    // What a failed datagram send tells of the peer.
    void datagramSendFailed(int error);
    void maybeWrite();
    void writeWire(std::function<void(std::error_code)> then);
    // Sends taken from the front of sends_ and written in one go: they complete once it is written.
    struct SendBatch {
        uint32_t count = 0;
        bool closesWrite = false;
    };
    struct WireWrite {
        Bytes bytes;
        std::function<void(std::error_code)> then;
        std::optional<SendBatch> sends;  // instead of `then`
    };
    void sendsWritten(SendBatch batch, std::error_code ec);
    void writePlain(SendBatch batch);
    void plainWritten(SendBatch batch, std::error_code ec);
    void queueWire(WireWrite write);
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
    // Whether a path handler is set (from any thread).
    bool wantsPathReports() const;
    // Watches the path once ready when a handler asks for it (from any thread).
    void watchPathForHandlers();
    void pathChanged(const Path& path, bool changed);

    const Endpoint endpoint_;
    // Shared by every connection made with the same plain parameters.
    const std::shared_ptr<const Parameters> parameters_;
    // Made on the connection's own strand, which it keeps (a queue shared by every connection on
    // its event loop).
    ConnectionHandlers handlers_;
    const runtime::SerialQueue& strand() const { return handlers_.ownQueue(); }
    // The same strand, by its own type: what handlers are bound to (a type-erased executor would
    // make every pending operation larger).
    const LoopStrand ioStrand_;
    // The event loop every I/O object and the strand of this connection live on.
    LoopExecutor loop() const { return ioStrand_.get_inner_executor(); }

    // What only a TLS, datagram, path-watching or splicing connection needs, made when first needed
    // and kept until the end: an idle plain stream does without it.
    struct Rare {
        // Under lock().
        std::function<void(bool)> viabilityHandler, betterPathHandler;
        std::function<void(ConnectionPath)> pathHandler;
        // A TLS stream's, once ready; made only then, so that others keep none.
        std::unique_ptr<const TLSMetadata> tlsMetadata;
        // Made with a datagram connection, before it is shared.
        std::unique_ptr<DatagramIO> datagramIO;
        std::optional<bool> viable;
        std::optional<std::string> egressName;
    };
    // Made once, from any thread; never replaced.
    Rare& rare();
    // Sets or clears one of the path, viability and better-path handlers; setting one watches the path.
    template <class Handler>
    void setPathWatchHandler(Handler Rare::*slot, Handler handler);
    Rare* rareIfMade() const { return rare_.load(std::memory_order_acquire); }
    bool splicing() const { return splice_ != nullptr; }
    // What only a TLS stream needs, made with its first use (strand-only): a datagram connection
    // or a plain stream that watches its path carries none of it in its rare block.
    struct TLSWire {
        // Handshake records only: a stream takes a pooled buffer when readable, datagrams are read
        // into their loop's own area.
        std::vector<uint8_t> readBuffer;
        // What a TLS session writes: records in order, through one queue.
        Bytes wire;
        SocketWorkQueue<WireWrite> wireQueue;
    };
    TLSWire& tlsWire();
    std::unique_ptr<TLSWire> tlsWire_;
    std::atomic<Rare*> rare_{nullptr};
    // Kept here, not in the rare block: both ends of every spliced relay have them.
    std::shared_ptr<Splice> splice_;      // strand-only: while a splice relay reads from us
    std::shared_ptr<Splice> spliceInto_;  // under lock(): a splice relay writing into us

    std::atomic<uint64_t> bytesSent_{0}, bytesReceived_{0};
    // Stream sends handed to the strand and not yet queued there: a send made on the strand itself
    // joins the queue at once only while there are none, so sends keep the order they were made in.
    std::atomic<uint32_t> sendsPosted_{0};
    // The same for stream receives.
    std::atomic<uint32_t> receivesPosted_{0};

    int fd_ = -1;  // under lock()
    // Under lock(): what we ended with, set before our socket closes; a splice into us starts only
    // while it is unset.
    std::optional<NWError> ended_;

    // Strand-only state.
    Phase phase_ = Phase::idle;
    bool reading_ = false;
    bool mayHaveData_ = false;
    bool insideRead_ = false;  // while onReadable runs
    bool lastReadFilled_ = false;  // the last read filled its buffers: more may be waiting
    bool serving_ = false;     // while serveReceives hands out bytes
    bool writing_ = false;
    bool writeSoon_ = false;  // a write of the sends queued this turn is posted
    bool completingWrite_ = false;  // while sends complete from a write made at once
    bool wireBusy_ = false;
    bool endOfStream_ = false;
    bool halfClosed_ = false;
    bool datagramWaiting_ = false;
    bool pathSeen_ = false;
    bool firstInterfaceKnown_ = false;  // and named by firstInterface_
    bool resetBeforeReady_ = false;     // the server reset the connection before its connect was seen made
    std::optional<NWError> terminalError_;
    uint32_t lastDrainRead_ = 0;  // what the last wake that drained the socket read, at most a chunk
    uint64_t pathToken_ = 0;
    // What finding and reaching the peer takes, made when first needed and dropped once the
    // connection is ready or ended: an established connection does not carry it.
    struct Establishment {
        explicit Establishment(const LoopExecutor& loop) : resolver(loop), retryTimer(loop), staggerTimer(loop) {}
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
    std::variant<std::monostate, Stream, Datagram> socket_;
    std::unique_ptr<tls::ClientSession> tls_;
    SocketWorkQueue<SendOp> sends_;
    SocketWorkQueue<ReceiveOp> receives_;
    SocketInbound inbound_;
    // The plain stream's write in progress (one at a time): its one buffer, or a gather write of
    // several, kept while sends stay queued.
    struct GatherWrite {
        std::vector<Bytes> buffers;
        std::vector<asio::const_buffer> list;
    };
    Bytes writeOne_;
    std::unique_ptr<GatherWrite> writeMany_;
    // The first interface of the path last seen (an interface name fits IF_NAMESIZE), to tell when
    // it moves.
    char firstInterface_[16] = {};
};

}  // namespace muvelo::platform::net

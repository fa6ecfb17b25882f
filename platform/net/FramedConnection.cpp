#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>

#include "platform/net/Connection.h"
#include "platform/net/Framer.h"
#include "platform/net/ReadBuffers.h"
#include "platform/net/detail/ServingMark.h"
#include "platform/net/ConnectionHandlers.h"
#include "platform/net/IOExecutor.h"
#include "platform/net/detail/SocketConnection.h"

namespace muvelo::platform::net {

uint64_t FramerInstance::uptimeNanoseconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

namespace {

// Everything `parseOnce` offers, piece by piece until it offers none, appended to one buffer.
constexpr std::size_t kTakenPiece = 64 * 1024;

Bytes takeAllParsed(const std::function<bool(const FramerInstance::Parse&)>& parseOnce) {
    Bytes taken;
    for (;;) {
        std::size_t got = 0;
        parseOnce([&](const uint8_t* buffer, std::size_t length, bool) -> std::size_t {
            if (!buffer || length == 0) return 0;
            taken.insert(taken.end(), buffer, buffer + length);
            got = length;
            return length;
        });
        if (got == 0) return taken;
    }
}

}  // namespace

Bytes FramerInstance::takeInput() {
    return takeAllParsed([this](const Parse& parse) { return parseInput(1, kTakenPiece, parse); });
}

Bytes FramerInstance::takeOutput() {
    return takeAllParsed([this](const Parse& parse) { return parseOutput(1, kTakenPiece, parse); });
}

namespace {

constexpr std::size_t kLowerReadMaximum = 64 * 1024;
// What the framer may hand up ahead of the application's receives before the lower stack is read no
// further: a slow reader holds the sender back instead of growing the buffer without end.
constexpr std::size_t kDeliveredAhead = 256 * 1024;

// What a framed connection's options read once its framer has been made and they were let go.
const FramerOptions& framerOptionsLetGo() {
    static const auto* none = new FramerOptions(std::make_shared<const FramerDefinition>("", nullptr));
    return *none;
}

// A connection whose bytes pass through a protocol framer above a lower connection.
class FramedConnection final : public Connection, private FramerInstance {
public:
    FramedConnection(std::shared_ptr<Connection> lower, std::shared_ptr<const FramerOptions> options,
                     runtime::Clock& clock)
        : lower_(std::move(lower)),
          options_(std::move(options)),
          // On the lower stack's thread, so that passing bytes down and up never crosses threads.
          handlers_(lower_->makeSameThreadQueue("com.ravik.Muvelo.framed-connection")),
          clock_(clock) {
        // Everything is handed out from items of the strand (the public calls all post): a completion
        // for a receiver on that same strand runs at once rather than costing the loop a turn each.
        handlers_.deliverDirectOnOwnQueue();
    }

    void setStateUpdateHandler(StateHandler handler) override { handlers_.setStateHandler(std::move(handler)); }
    // The lower stack delivers these to our strand; they are passed on to the queue given to start().
    void setViabilityUpdateHandler(std::function<void(bool)> handler) override {
        lower_->setViabilityUpdateHandler(handlers_.onQueue(std::move(handler)));
    }
    void setBetterPathUpdateHandler(std::function<void(bool)> handler) override {
        lower_->setBetterPathUpdateHandler(handlers_.onQueue(std::move(handler)));
    }
    void setPathUpdateHandler(std::function<void(ConnectionPath)> handler) override {
        lower_->setPathUpdateHandler(handlers_.onQueue(std::move(handler)));
    }

    void start(runtime::SerialQueue queue) override {
        if (!handlers_.start(std::move(queue))) return;
        asio::post(strand().executor(), [self = self()] { self->begin(); });
    }

    ConnectionState state() const override { return handlers_.state(); }
    runtime::SerialQueue makeSameThreadQueue(std::string label) const override {
        return lower_->makeSameThreadQueue(std::move(label));
    }

    void send(std::optional<Bytes> content, ContentContext context, bool isComplete, SendCompletion completion) override {
        if (strand().isCurrent() && !inCallback_ && !flushing_ && !terminal() && !writeClosed_ &&
            sendsPosted_.load(std::memory_order_acquire) == 0) {
            // Asked on the strand outside the framer (a relay's completion): framed and handed down at
            // once, without a turn of the loop each. Nothing completes within the call, so the caller is
            // never re-entered.
            SendOp op{std::move(content), context, isComplete, std::move(completion)};
            if (!queuedSends_ && (phase_ == Phase::starting || phase_ == Phase::ready)) {
                const detail::ServingMark flushing(flushing_);
                return frameSend(std::move(op));
            }
            queueSend(std::move(op));
            return flushSends();
        }
        sendsPosted_.fetch_add(1, std::memory_order_acq_rel);
        asio::post(strand().executor(), [self = self(), op = SendOp{std::move(content), context, isComplete, std::move(completion)}]() mutable {
            self->sendsPosted_.fetch_sub(1, std::memory_order_acq_rel);
            if (self->terminal()) return self->completeSend(std::move(op.completion), self->terminalError());
            self->queueSend(std::move(op));
            self->flushSends();
        });
    }

    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override {
        if (strand().isCurrent() && serving_ && receivesPosted_.load(std::memory_order_acquire) == 0) {
            // Asked again from the completion being handed out: the hand-out goes on to it, so a
            // reader takes everything delivered so far in one turn.
            receives_.push_back(ReceiveOp{minimum, maximum, std::move(completion)});
            return;
        }
        receivesPosted_.fetch_add(1, std::memory_order_acq_rel);
        asio::post(strand().executor(), [self = self(), op = ReceiveOp{minimum, maximum, std::move(completion)}]() mutable {
            self->receivesPosted_.fetch_sub(1, std::memory_order_acq_rel);
            if (self->terminal() || self->stopping_)
                return self->handlers_.failReceive(std::move(op.completion), *self->terminalError());
            self->receives_.push_back(std::move(op));
            self->serveReceives();
        });
    }

    void cancel() override {
        asio::post(strand().executor(), [self = self()] { self->doCancel(); });
    }

    void forceCancel() override {
        asio::post(strand().executor(), [self = self()] {
            if (self->terminal()) return;
            self->lower_->forceCancel();
            self->teardown(std::nullopt);
        });
    }

    const Endpoint& endpoint() const override { return lower_->endpoint(); }
    const Parameters& parameters() const override { return lower_->parameters(); }
    std::optional<ConnectionPath> currentPath() const override { return lower_->currentPath(); }
    std::optional<TLSMetadata> tlsMetadata() const override { return lower_->tlsMetadata(); }
    std::optional<TCPMetadata> tcpMetadata() const override { return lower_->tcpMetadata(); }
    std::shared_ptr<PendingDataTransferReport> startDataTransferReport() override {
        return lower_->startDataTransferReport();
    }
    std::shared_ptr<PendingDataTransferReport> startApplicationBytesReport() override {
        return lower_->startApplicationBytesReport();
    }

private:
    enum class Phase : uint8_t { idle, preparing, starting, ready, failed, cancelled };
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

    std::shared_ptr<FramedConnection> self() { return std::static_pointer_cast<FramedConnection>(shared_from_this()); }
    bool terminal() const { return phase_ == Phase::failed || phase_ == Phase::cancelled; }
    std::optional<NWError> terminalError() const {
        return phase_ == Phase::failed && error_ ? error_ : std::optional<NWError>(NWError::posix(ECANCELED));
    }
    std::size_t deliveredSize() const { return delivered_ ? delivered_->size() : 0; }
    bool isDatagram() const { return lower_->parameters().transport == TransportProtocol::udp; }

    // ---- lower stack ----

    void begin() {
        if (phase_ != Phase::idle) return;
        phase_ = Phase::preparing;
        std::weak_ptr<FramedConnection> weak = self();
        lower_->setStateUpdateHandler([weak](ConnectionState s) {
            if (auto self = weak.lock()) self->lowerState(s);
        });
        lower_->start(strand());
    }

    void lowerState(ConnectionState s) {
        if (terminal()) return;
        switch (s.kind) {
            case ConnectionState::Kind::setup:
                return;
            case ConnectionState::Kind::preparing:
            case ConnectionState::Kind::waiting:
                if (phase_ == Phase::preparing || (phase_ == Phase::ready && isDatagram())) emit(s);
                return;
            case ConnectionState::Kind::ready:
                if (phase_ == Phase::preparing) return startFramer();
                if (phase_ == Phase::ready && isDatagram()) emit(s);
                return;
            case ConnectionState::Kind::failed:
                return fail(*s.error);
            case ConnectionState::Kind::cancelled:
                return teardown(std::nullopt);
        }
    }

    void startFramer() {
        phase_ = Phase::starting;
        implementation_ = options_->definition().make(*this);
        // A framer reads its options as it is made: a long-lived connection keeps none of them, nor
        // what their entries hold, after that.
        options_.reset();
        if (!implementation_) return fail(NWError::posix(EINVAL));
        inCallback_ = true;
        auto result = implementation_->start(*this);
        inCallback_ = false;
        if (terminal()) return;
        if (result == FramerImplementation::StartResult::ready && !failurePending_) becomeReady();
        flushSends();
        readLower();
    }

    void becomeReady() {
        if (phase_ != Phase::starting) return;
        phase_ = Phase::ready;
        emit(ConnectionState::ready());
        serveReceives();
    }

    void readLower() {
        if (reading_ || terminal() || inputEnded_ || inputFinished_) return;
        if (deliveredSize() >= kDeliveredAhead) {
            readPaused_ = true;
            return;
        }
        reading_ = true;
        lower_->receive(1, kLowerReadMaximum, [weak = std::weak_ptr<FramedConnection>(self())](
                                                   std::optional<Bytes> data, std::optional<ContentContext>, bool isComplete,
                                                   std::optional<NWError> error) {
            auto self = weak.lock();
            if (!self) return;
            self->reading_ = false;
            if (self->terminal()) return;
            if (error) return self->fail(*error);
            if (data) {
                // Taken whole when nothing is left over, else appended after what is; a buffer copied
                // from goes back to the loop's pool, and so does the input once parsed to its end.
                if (self->inputOffset_ == self->input_.size()) {
                    giveReadBuffer(std::move(self->input_));
                    self->input_ = std::move(*data);
                } else {
                    self->input_.erase(self->input_.begin(),
                                       self->input_.begin() + static_cast<std::ptrdiff_t>(self->inputOffset_));
                    self->input_.insert(self->input_.end(), data->begin(), data->end());
                    giveReadBuffer(std::move(*data));
                }
                self->inputOffset_ = 0;
            }
            if (isComplete && !self->isDatagram()) self->inputEnded_ = true;
            self->callHandleInput();
            self->recycleParsedInput();
            // A framer that failed on the end (a message cut short) has the connection fail instead.
            if (self->inputEnded_ && !self->failurePending_) {
                self->deliveredEnded_ = true;
                self->serveReceives();
            }
            self->readLower();
        });
    }

    // Input parsed to its end goes back to the loop's pool at its full size, so that taking it again
    // fills nothing.
    void recycleParsedInput() {
        if (inputOffset_ != input_.size()) return;
        giveReadBuffer(std::move(input_));
        input_ = Bytes();
        inputOffset_ = 0;
    }

    void callHandleInput() {
        if (!implementation_ || terminal() || inputFinished_) return;
        inCallback_ = true;
        std::size_t wanted = implementation_->handleInput(*this);
        inCallback_ = false;
        if (wanted == 0) inputFinished_ = true;
    }

    void queueSend(SendOp&& op) {
        if (!queuedSends_) queuedSends_ = std::make_unique<SocketWorkQueue<SendOp>>();
        queuedSends_->push_back(std::move(op));
    }

    void flushSends() {
        if (phase_ != Phase::starting && phase_ != Phase::ready) return;
        const detail::ServingMark flushing(flushing_);
        while (queuedSends_ && !queuedSends_->empty() && !terminal()) {
            auto op = std::move(queuedSends_->front());
            queuedSends_->pop_front();
            frameSend(std::move(op));
        }
        // Sends wait in a queue only while the connection is set up or asked from another thread: an
        // established flow keeps no block for them.
        if (queuedSends_ && queuedSends_->empty()) queuedSends_.reset();
    }

    void frameSend(SendOp op) {
        if (writeClosed_) {
            completeSend(std::move(op.completion), NWError::posix(EPIPE));
            return;
        }
        // Moved, not copied: the framer reads it in place or takes it.
        Bytes output = op.content ? std::move(*op.content) : Bytes();
        output_ = &output;
        outputOffset_ = 0;
        inCallback_ = true;
        implementation_->handleOutput(*this, makeMessage(), output.size(), op.isComplete);
        inCallback_ = false;
        output_ = nullptr;
        outputOffset_ = 0;
        // Parsed, not taken: a read buffer goes back to the loop's pool for the next read.
        giveReadBuffer(std::move(output));
        bool closesWrite = op.context == ContentContext::finalMessage && op.isComplete;
        if (closesWrite) writeClosed_ = true;
        // Completes once the lower stack has taken everything the framer wrote for this send.
        auto completion = std::move(op.completion);
        std::weak_ptr<FramedConnection> weak = self();
        lower_->send(std::nullopt, closesWrite ? ContentContext::finalMessage : ContentContext::defaultMessage, closesWrite,
                     [weak, completion](std::optional<NWError> error) {
                         if (auto s = weak.lock()) s->completeSend(completion, error);
                     });
    }

    // ---- FramerInstance ----

    const FramerOptions& options() const override { return options_ ? *options_ : framerOptionsLetGo(); }

    bool parseInput(std::size_t minimumIncompleteLength, std::size_t maximumLength, const Parse& parse) override {
        return parseFrom(input_, inputOffset_, inputEnded_, minimumIncompleteLength, maximumLength, parse);
    }

    bool parseOutput(std::size_t minimumIncompleteLength, std::size_t maximumLength, const Parse& parse) override {
        Bytes none;
        return parseFrom(output_ ? *output_ : none, outputOffset_, true, minimumIncompleteLength, maximumLength, parse);
    }

    Bytes takeInput() override { return takeFrom(input_, inputOffset_); }
    Bytes takeOutput() override { return output_ ? takeFrom(*output_, outputOffset_) : Bytes(); }

    // A buffer parsed to its end keeps its size (the offset marks it used up), so that it goes back
    // to the pool without a fill.
    static bool parseFrom(Bytes& buffer, std::size_t& offset, bool ended, std::size_t minimum, std::size_t maximum,
                          const Parse& parse) {
        std::size_t available = buffer.size() - offset;
        if (available == 0 || available < std::max<std::size_t>(minimum, 1)) {
            parse(nullptr, 0, ended);
            return false;
        }
        std::size_t length = std::min(available, maximum);
        std::size_t consumed = std::min(parse(buffer.data() + offset, length, ended), length);
        offset += consumed;
        return true;
    }

    static Bytes takeFrom(Bytes& buffer, std::size_t& offset) {
        Bytes taken;
        if (offset == 0) {
            taken = std::move(buffer);
            buffer = Bytes();
        } else {
            taken.assign(buffer.begin() + static_cast<std::ptrdiff_t>(offset), buffer.end());
            offset = buffer.size();
        }
        return taken;
    }

    void deliverInput(Bytes data, const FramerMessage&, bool isComplete) override {
        if (terminal() || stopping_) return;
        if (isDatagram() && isComplete) {
            if (!datagrams_) datagrams_ = std::make_unique<SocketWorkQueue<Bytes>>();
            datagrams_->push_back(std::move(data));
        } else if (!data.empty()) {
            // Kept as handed up, so that a receive can take it whole.
            const std::size_t n = data.size();
            if (!delivered_) delivered_ = std::make_unique<SocketInbound>();
            delivered_->append(std::move(data), n, false);
        }
        serveReceives();
    }

    void writeOutput(Bytes data) override {
        if (terminal() || data.empty()) return;
        lower_->send(std::move(data), ContentContext::defaultMessage, false, nullptr);
    }

    void markReady() override {
        if (phase_ == Phase::starting && !failurePending_) asio::post(strand().executor(), [self = self()] { self->becomeReady(); });
    }

    void markFailed(std::optional<NWError> error) override {
        if (terminal() || failurePending_) return;
        failurePending_ = true;
        // Never tear down inside the framer's own callback.
        asio::post(strand().executor(), [self = self(), error] {
            if (error) return self->fail(*error);
            self->lower_->cancel();
            self->teardown(std::nullopt);
        });
    }

    void scheduleWakeup(uint64_t milliseconds) override {
        if (terminal()) return;
        const auto deadline = clock_.now(runtime::ClockKind::uptime) + std::chrono::milliseconds(milliseconds);
        if (wakeup_ && wakeup_->at <= deadline) return;
        auto wake = clock_.schedule(runtime::ClockKind::uptime, deadline, strand().executor(),
                                    [weak = std::weak_ptr<FramedConnection>(self())] {
                                        auto self = weak.lock();
                                        if (!self) return;
                                        self->wakeup_.reset();
                                        if (self->terminal() || !self->implementation_) return;
                                        self->inCallback_ = true;
                                        self->implementation_->wakeup(*self);
                                        self->inCallback_ = false;
                                    });
        cancelWakeup();
        wakeup_ = std::make_unique<PendingWake>(PendingWake{std::move(wake), deadline});
    }

    void cancelWakeup() override {
        if (!wakeup_) return;
        if (wakeup_->wake) wakeup_->wake->cancel();
        wakeup_.reset();
    }

    uint64_t wakeupClockNanoseconds() const override {
        return static_cast<uint64_t>(clock_.now(runtime::ClockKind::uptime).count());
    }

    FramerMessage makeMessage() override { return FramerMessage{++messageSerial_}; }

    // ---- application receives ----

    void serveReceives() {
        if (phase_ != Phase::ready) return;
        const detail::ServingMark serving(serving_);
        if (isDatagram()) {
            while (!receives_.empty() && datagrams_ && !datagrams_->empty()) {
                auto r = std::move(receives_.front());
                receives_.pop_front();
                Bytes d = std::move(datagrams_->front());
                datagrams_->pop_front();
                if (d.size() > std::max<std::size_t>(r.maximum, 1)) d.resize(std::max<std::size_t>(r.maximum, 1));
                completeReceive(std::move(r.completion), std::move(d), ContentContext::defaultMessage, true, std::nullopt);
            }
            return;
        }
        while (!receives_.empty()) {
            auto& r = receives_.front();
            std::size_t minimum = std::max<std::size_t>(r.minimum, 1);
            std::size_t maximum = std::max(r.maximum, minimum);
            std::size_t available = deliveredSize();
            if (available < minimum && !deliveredEnded_) break;
            std::optional<Bytes> data;
            if (available > 0) data.emplace(delivered_->take(std::min(minimum, available), std::min(available, maximum)));
            // Taken to its end: an idle flow keeps no list of chunks.
            if (delivered_ && delivered_->empty()) delivered_.reset();
            bool complete = deliveredEnded_ && !delivered_;
            auto completion = std::move(r.completion);
            receives_.pop_front();
            completeReceive(std::move(completion), std::move(data),
                            complete ? ContentContext::finalMessage : ContentContext::defaultMessage, complete, std::nullopt);
        }
        // Resumed from the queue, never from within the framer's callback that delivered.
        if (readPaused_ && deliveredSize() < kDeliveredAhead) {
            readPaused_ = false;
            asio::post(strand().executor(), [self = self()] { self->readLower(); });
        }
    }

    // ---- endings ----

    void doCancel() {
        if (terminal() || stopping_) return;
        failPending(NWError::posix(ECANCELED));
        if (!implementation_ || phase_ == Phase::preparing || phase_ == Phase::idle) {
            lower_->cancel();
            return teardown(std::nullopt);
        }
        stopping_ = true;
        inCallback_ = true;
        bool stopped = implementation_->stop(*this);
        inCallback_ = false;
        if (stopped) {
            lower_->cancel();
            teardown(std::nullopt);
        }
        // Otherwise the framer completes the stop with markFailed(none) (its departure window bounds it).
    }

    void fail(NWError error) {
        if (terminal()) return;
        error_ = error;
        lower_->cancel();
        teardown(error);
    }

    void teardown(std::optional<NWError> error) {
        if (terminal()) return;
        phase_ = error ? Phase::failed : Phase::cancelled;
        if (error) error_ = error;
        cancelWakeup();
        failPending(error.value_or(NWError::posix(ECANCELED)));
        if (implementation_) implementation_->cleanup(*this);
        lower_->setStateUpdateHandler(nullptr);
        emit(error ? ConnectionState::failed(*error) : ConnectionState::cancelled());
    }

    void failPending(NWError error) {
        auto queued = std::move(queuedSends_);
        SocketWorkQueue<SendOp> sends;
        if (queued) sends = std::move(*queued);
        auto receives = std::move(receives_);
        receives_.clear();
        for (; !sends.empty(); sends.pop_front()) completeSend(std::move(sends.front().completion), error);
        for (; !receives.empty(); receives.pop_front()) handlers_.failReceive(std::move(receives.front().completion), error);
    }

    // ---- delivery ----

    void emit(ConnectionState state) { handlers_.emit(state); }
    void completeSend(SendCompletion completion, std::optional<NWError> error) {
        handlers_.completeSend(std::move(completion), error);
    }
    void completeReceive(ReceiveCompletion completion, std::optional<Bytes> data, std::optional<ContentContext> context,
                         bool isComplete, std::optional<NWError> error) {
        handlers_.completeReceive(std::move(completion), std::move(data), context, isComplete, error);
    }

    std::shared_ptr<Connection> lower_;
    std::shared_ptr<const FramerOptions> options_;
    // Made on the connection's strand (on the lower stack's thread), which it keeps.
    ConnectionHandlers handlers_;
    const runtime::SerialQueue& strand() const { return handlers_.ownQueue(); }

    // Strand-only.
    std::unique_ptr<FramerImplementation> implementation_;
    runtime::Clock& clock_;
    // The earliest wake-up asked for, while it is pending: a block of its own, which a connection
    // between its framer's windows does not keep.
    struct PendingWake {
        std::shared_ptr<runtime::ScheduledWake> wake;
        std::chrono::nanoseconds at;
    };
    std::unique_ptr<PendingWake> wakeup_;
    // An idle connection keeps its one pending receive without a block of its own.
    // Only while sends wait: before the framer has started, or posted from another thread.
    std::unique_ptr<SocketWorkQueue<SendOp>> queuedSends_;
    SocketWorkQueue<ReceiveOp> receives_;
    Bytes input_;
    std::size_t inputOffset_ = 0;
    // The send being framed, only while the framer handles it.
    Bytes* output_ = nullptr;
    std::size_t outputOffset_ = 0;
    // Only while delivered bytes wait for a receive.
    std::unique_ptr<SocketInbound> delivered_;
    // Datagram connections only.
    std::unique_ptr<SocketWorkQueue<Bytes>> datagrams_;
    uint64_t messageSerial_ = 0;
    std::optional<NWError> error_;
    Phase phase_ = Phase::idle;
    bool reading_ = false;
    bool readPaused_ = false;
    bool inputEnded_ = false;
    bool inputFinished_ = false;
    bool deliveredEnded_ = false;
    bool writeClosed_ = false;
    bool stopping_ = false;
    bool failurePending_ = false;
    bool inCallback_ = false;
    bool serving_ = false;  // while serveReceives hands out bytes
    bool flushing_ = false;  // while flushSends frames the queued sends
    // Receives handed to the strand and not yet queued there: one asked for on the strand joins the
    // queue at once only while there are none, so receives keep the order they were asked in.
    std::atomic<uint32_t> receivesPosted_{0};
    // The same for sends.
    std::atomic<uint32_t> sendsPosted_{0};
};

}  // namespace

std::shared_ptr<Connection> makeFramedStack(std::shared_ptr<Connection> lower) {
    const auto& protocols = lower->parameters().applicationProtocols;
    std::shared_ptr<Connection> top = lower;
    for (auto it = protocols.rbegin(); it != protocols.rend(); ++it)
        if (*it) top = std::make_shared<FramedConnection>(top, *it, *lower->parameters().clock);
    return top;
}

}  // namespace muvelo::platform::net

namespace muvelo::platform::net {

std::shared_ptr<Connection> makeFramedConnection(std::shared_ptr<Connection> lower,
                                                 std::shared_ptr<const FramerOptions> options,
                                                 runtime::Clock& clock) {
    return std::make_shared<FramedConnection>(std::move(lower), std::move(options), clock);
}

}  // namespace muvelo::platform::net

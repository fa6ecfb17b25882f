#include "platform/net/InProcessPair.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/net/detail/SocketConnection.h"

namespace muvelo::platform::net {

std::shared_ptr<Connection> makeFramedStack(std::shared_ptr<Connection> lower);

namespace {

// Rounds of completions one drain runs before it lets other work of the queue go first.
constexpr int kDrainRounds = 16;

// A completion or a state, made under the lock and run on the end's queue.
struct Done {
    enum class Kind : uint8_t { receive, send, state };
    Kind kind = Kind::state;
    bool hasData = false;
    bool isComplete = false;
    ConnectionState::Kind state = ConnectionState::Kind::setup;
    std::optional<NWError> error;
    ReceiveCompletion receive;
    SendCompletion send;
    Bytes data;
};

// Both ends' state under one lock. Each end's completions and states go, in the order they were
// made, into its list of what is done; one drain at a time runs that list on the end's queue.
class Joint final : public std::enable_shared_from_this<Joint> {
public:
    struct Counters {
        uint64_t sent = 0, received = 0, taken = 0;
    };

    Joint(runtime::SerialQueue firstHome, std::shared_ptr<const Parameters> firstParameters, runtime::SerialQueue secondHome,
          std::shared_ptr<const Parameters> secondParameters)
        : sides_{Side(std::move(firstHome), std::move(firstParameters)),
                 Side(std::move(secondHome), std::move(secondParameters))} {}

    void setStateHandler(int i, Connection::StateHandler handler) {
        std::lock_guard guard(mutex_);
        std::swap(sides_[i].handler, handler);
    }

    const Parameters& parameters(int i) const { return *sides_[i].parameters; }
    runtime::SerialQueue home(int i) const {
        std::lock_guard guard(mutex_);
        return sides_[i].queue;
    }

    ConnectionState state(int i) const {
        std::lock_guard guard(mutex_);
        return sides_[i].state;
    }

    void start(int i, runtime::SerialQueue queue) {
        Locked guard(*this);
        Side& s = sides_[i];
        if (s.started) return;
        s.started = true;
        s.queue = std::move(queue);
        if (s.ended) return;
        s.state = ConnectionState::ready();
        pushState(i, ConnectionState::Kind::ready, std::nullopt);
    }

    void send(int i, std::optional<Bytes> content, ContentContext context, bool isComplete, SendCompletion completion) {
        Locked guard(*this);
        Side& s = sides_[i];
        Side& other = sides_[1 - i];
        if (s.ended) return pushSend(i, std::move(completion), s.failure.value_or(NWError::posix(ECANCELED)));
        if (s.writeClosed) return pushSend(i, std::move(completion), NWError::posix(EPIPE));
        const std::size_t n = content ? content->size() : 0;
        const bool closes = context == ContentContext::finalMessage && isComplete;
        if (other.ended) {
            // Bytes towards an end that is gone reset the sender, as a peer's reset would.
            if (n == 0) {
                s.writeClosed = s.writeClosed || closes;
                return pushSend(i, std::move(completion), std::nullopt);
            }
            fail(i, NWError::posix(ECONNRESET));
            return pushSend(i, std::move(completion), NWError::posix(ECONNRESET));
        }
        if (n > 0) {
            other.inbound.append(std::move(*content), n, false);
            s.sent += n;
        }
        if (closes) {
            s.writeClosed = true;
            other.inboundEnded = true;
        }
        if (n > 0 || closes) serve(1 - i);
        if (!completion) return;
        if (s.sends.empty() && s.sent <= other.received + unreadWindow) return pushSend(i, std::move(completion), std::nullopt);
        s.sends.push_back({s.sent, std::move(completion)});
    }

    void receive(int i, std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) {
        Locked guard(*this);
        Side& s = sides_[i];
        if (s.ended) return pushFailedReceive(i, std::move(completion), s.failure.value_or(NWError::posix(ECANCELED)));
        s.receives.push_back({minimum, maximum, std::move(completion)});
        serve(i);
    }

    // An end that goes with bytes of the other's unread resets the other, as a socket closed with
    // unread bytes does; otherwise the other reads what was sent and then the end of stream.
    void cancel(int i, bool force) {
        Locked guard(*this);
        Side& s = sides_[i];
        if (s.ended) return;
        const bool unread = !s.inbound.empty();
        end(i, std::nullopt);
        Side& other = sides_[1 - i];
        if (other.ended) return;
        if (force || unread) return fail(1 - i, NWError::posix(ECONNRESET));
        other.inboundEnded = true;
        serve(1 - i);
    }

    // The end's object is gone: it ends as a cancel does, and what it held goes with it.
    void dropped(int i) {
        cancel(i, false);
        Connection::StateHandler handler;
        {
            std::lock_guard guard(mutex_);
            std::swap(handler, sides_[i].handler);
        }
    }

    Counters counters(int i) const {
        std::lock_guard guard(mutex_);
        return {sides_[i].sent, sides_[i].received, sides_[1 - i].received};
    }

    std::size_t unreadByOther(int i) const {
        std::lock_guard guard(mutex_);
        return sides_[1 - i].inbound.size();
    }

private:
    // The lock, and the drains its holder made due: they are submitted once it is let go, so that a
    // woken queue does not find the lock still held.
    class Locked {
    public:
        explicit Locked(Joint& joint) : joint_(joint), lock_(joint.mutex_) { joint_.locked_ = this; }
        ~Locked() {
            joint_.locked_ = nullptr;
            lock_.unlock();
            for (int i = 0; i < 2; ++i)
                if (due[i]) due[i]->async([self = joint_.shared_from_this(), i] { self->drain(i); });
        }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        std::optional<runtime::SerialQueue> due[2];

    private:
        Joint& joint_;
        std::unique_lock<std::mutex> lock_;
    };

    struct ReceiveOp {
        std::size_t minimum = 0, maximum = 0;
        ReceiveCompletion completion;
    };
    struct SendWait {
        uint64_t endsAt = 0;  // the sender's count of bytes sent once this send's are
        SendCompletion completion;
    };
    struct Side {
        Side(runtime::SerialQueue home, std::shared_ptr<const Parameters> p) : queue(std::move(home)), parameters(std::move(p)) {}
        // Its own until started, then the one given to start().
        runtime::SerialQueue queue;
        std::shared_ptr<const Parameters> parameters;
        Connection::StateHandler handler;
        ConnectionState state;
        // What the other end sent and this one has not received.
        SocketInbound inbound;
        SocketWorkQueue<ReceiveOp> receives;
        // This end's sends whose bytes the other end has not read far enough yet.
        std::vector<SendWait> sends;
        std::vector<Done> done;
        uint64_t sent = 0, received = 0;
        std::optional<NWError> failure;
        bool started = false;
        bool inboundEnded = false;  // the other end's stream ends after `inbound`
        bool writeClosed = false;
        bool ended = false;
        bool draining = false;
    };

    // ---- under mutex_ ----

    void serve(int i) {
        Side& s = sides_[i];
        while (!s.receives.empty()) {
            ReceiveOp& r = s.receives.front();
            const std::size_t minimum = std::max<std::size_t>(r.minimum, 1);
            const std::size_t maximum = std::max(r.maximum, minimum);
            const std::size_t available = s.inbound.size();
            if (available < minimum && !s.inboundEnded) break;
            Done d;
            d.kind = Done::Kind::receive;
            d.receive = std::move(r.completion);
            s.receives.pop_front();
            if (available > 0) {
                d.data = s.inbound.take(std::min(minimum, available), std::min(available, maximum));
                d.hasData = true;
                s.received += d.data.size();
            }
            d.isComplete = s.inboundEnded && s.inbound.empty();
            push(i, std::move(d));
        }
        release(1 - i);
    }

    // Completes the sends of end `j` that the other end has now read far enough into.
    void release(int j) {
        Side& w = sides_[j];
        const uint64_t read = sides_[1 - j].received;
        std::size_t k = 0;
        for (; k < w.sends.size() && w.sends[k].endsAt <= read + unreadWindow; ++k)
            pushSend(j, std::move(w.sends[k].completion), std::nullopt);
        if (k > 0) w.sends.erase(w.sends.begin(), w.sends.begin() + static_cast<std::ptrdiff_t>(k));
    }

    void fail(int i, NWError error) { end(i, error); }

    // Cancelled (no error) or failed: what is pending completes with the error, the unread bytes go.
    void end(int i, std::optional<NWError> error) {
        Side& s = sides_[i];
        s.ended = true;
        s.failure = error;
        const NWError pending = error.value_or(NWError::posix(ECANCELED));
        for (auto& wait : std::exchange(s.sends, {})) pushSend(i, std::move(wait.completion), pending);
        while (!s.receives.empty()) {
            auto completion = std::move(s.receives.front().completion);
            s.receives.pop_front();
            pushFailedReceive(i, std::move(completion), pending);
        }
        s.receives.clear();
        s.inbound = SocketInbound();
        s.state = error ? ConnectionState::failed(*error) : ConnectionState::cancelled();
        pushState(i, s.state.kind, error);
    }

    void pushSend(int i, SendCompletion completion, std::optional<NWError> error) {
        if (!completion) return;
        Done d;
        d.kind = Done::Kind::send;
        d.send = std::move(completion);
        d.error = error;
        push(i, std::move(d));
    }

    void pushFailedReceive(int i, ReceiveCompletion completion, NWError error) {
        if (!completion) return;
        Done d;
        d.kind = Done::Kind::receive;
        d.receive = std::move(completion);
        d.error = error;
        push(i, std::move(d));
    }

    void pushState(int i, ConnectionState::Kind kind, std::optional<NWError> error) {
        Done d;
        d.kind = Done::Kind::state;
        d.state = kind;
        d.error = error;
        push(i, std::move(d));
    }

    void push(int i, Done&& d) {
        Side& s = sides_[i];
        s.done.push_back(std::move(d));
        if (s.draining) return;
        s.draining = true;
        locked_->due[i] = s.queue;
    }

    // ---- on the end's queue ----

    void drain(int i) {
        for (int round = 0; round < kDrainRounds; ++round) {
            std::vector<Done> batch;
            {
                std::lock_guard guard(mutex_);
                Side& s = sides_[i];
                // Started since the drain was submitted to the queue it had before.
                if (!s.queue.isCurrent()) {
                    s.queue.async([self = shared_from_this(), i] { self->drain(i); });
                    return;
                }
                if (s.done.empty()) {
                    s.draining = false;
                    return;
                }
                batch.swap(s.done);
            }
            for (Done& d : batch) run(i, d);
        }
        std::lock_guard guard(mutex_);
        sides_[i].queue.async([self = shared_from_this(), i] { self->drain(i); });
    }

    void run(int i, Done& d) {
        switch (d.kind) {
            case Done::Kind::receive: {
                std::optional<Bytes> data;
                if (d.hasData) data.emplace(std::move(d.data));
                std::optional<ContentContext> context;
                if (!d.error) context = d.isComplete ? ContentContext::finalMessage : ContentContext::defaultMessage;
                return d.receive(std::move(data), context, d.isComplete, d.error);
            }
            case Done::Kind::send:
                return d.send(d.error);
            case Done::Kind::state: {
                Connection::StateHandler handler;
                {
                    std::lock_guard guard(mutex_);
                    handler = sides_[i].handler;
                }
                if (handler) handler(ConnectionState{d.state, d.error});
                return;
            }
        }
    }

    mutable std::mutex mutex_;
    Locked* locked_ = nullptr;  // the holder of mutex_ that may make drains due
    Side sides_[2];
};

class InProcessReport final : public PendingDataTransferReport {
public:
    InProcessReport(std::weak_ptr<Joint> joint, int side, Joint::Counters base)
        : joint_(std::move(joint)), side_(side), base_(base) {}
    void collect(runtime::SerialQueue queue, std::function<void(DataTransferReport)> completion) override {
        Joint::Counters now = base_;
        if (auto joint = joint_.lock()) now = joint->counters(side_);
        DataTransferReport r;
        r.applicationBytesSent = now.sent - base_.sent;
        r.applicationBytesReceived = now.received - base_.received;
        // Bytes the other end has read are the ones no longer on their way.
        r.transportBytesSent = now.taken - base_.taken;
        base_ = now;
        queue.async([completion = std::move(completion), r] {
            if (completion) completion(r);
        });
    }

private:
    std::weak_ptr<Joint> joint_;
    int side_;
    Joint::Counters base_;
};

class InProcessEnd final : public Connection {
public:
    InProcessEnd(std::shared_ptr<Joint> joint, int side) : joint_(std::move(joint)), side_(side) {}
    ~InProcessEnd() override { joint_->dropped(side_); }

    void setStateUpdateHandler(StateHandler handler) override { joint_->setStateHandler(side_, std::move(handler)); }
    // Nothing of a path ever changes inside the process.
    void setViabilityUpdateHandler(std::function<void(bool)>) override {}
    void setBetterPathUpdateHandler(std::function<void(bool)>) override {}
    void setPathUpdateHandler(std::function<void(ConnectionPath)>) override {}

    void start(runtime::SerialQueue queue) override { joint_->start(side_, std::move(queue)); }
    ConnectionState state() const override { return joint_->state(side_); }
    runtime::SerialQueue makeSameThreadQueue(std::string) const override { return joint_->home(side_); }

    void send(std::optional<Bytes> content, ContentContext context, bool isComplete, SendCompletion completion) override {
        joint_->send(side_, std::move(content), context, isComplete, std::move(completion));
    }
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override {
        joint_->receive(side_, minimum, maximum, std::move(completion));
    }
    void cancel() override { joint_->cancel(side_, false); }
    void forceCancel() override { joint_->cancel(side_, true); }

    const Endpoint& endpoint() const override {
        static const Endpoint inside = Endpoint::unixPath("");
        return inside;
    }
    const Parameters& parameters() const override { return joint_->parameters(side_); }
    std::optional<ConnectionPath> currentPath() const override { return ConnectionPath{}; }
    std::optional<TLSMetadata> tlsMetadata() const override { return std::nullopt; }
    std::optional<TCPMetadata> tcpMetadata() const override {
        TCPMetadata metadata;
        metadata.unsentBytes = static_cast<uint32_t>(std::min<std::size_t>(joint_->unreadByOther(side_), UINT32_MAX));
        return metadata;
    }
    std::shared_ptr<PendingDataTransferReport> startDataTransferReport() override {
        return std::make_shared<InProcessReport>(joint_, side_, joint_->counters(side_));
    }

private:
    const std::shared_ptr<Joint> joint_;
    const int side_;
};

// Parameters with nothing but flags, the bridges' kind, are made once and shared.
std::shared_ptr<const Parameters> pairParameters(Parameters&& parameters) {
    const bool plain = parameters.transport == TransportProtocol::tcp && !parameters.tlsOptions &&
                       !parameters.requiredInterface && !parameters.requiredLocalEndpoint &&
                       !parameters.privacyContext && parameters.applicationProtocols.empty() &&
                       !parameters.fragmentationAllowed && !parameters.allowLocalEndpointReuse;
    if (!plain) return std::make_shared<const Parameters>(std::move(parameters));
    static const auto shared = [] {
        std::array<std::shared_ptr<const Parameters>, 4> made;
        for (unsigned bits = 0; bits < made.size(); ++bits) {
            Parameters p = Parameters::tcp();
            p.noDelay = bits & 1;
            p.preferNoProxies = bits & 2;
            made[bits] = std::make_shared<const Parameters>(std::move(p));
        }
        return made;
    }();
    return shared[(parameters.noDelay ? 1 : 0) | (parameters.preferNoProxies ? 2 : 0)];
}

}  // namespace

InProcessPair makeInProcessPair(Parameters firstParameters, runtime::SerialQueue firstHome, runtime::SerialQueue secondHome) {
    auto joint = std::make_shared<Joint>(std::move(firstHome), pairParameters(std::move(firstParameters)),
                                         std::move(secondHome), pairParameters(Parameters::tcp()));
    InProcessPair pair;
    pair.first = makeFramedStack(std::make_shared<InProcessEnd>(joint, 0));
    pair.second = std::make_shared<InProcessEnd>(joint, 1);
    return pair;
}

}  // namespace muvelo::platform::net

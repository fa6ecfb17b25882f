#include "platform/provider/AppProxyFlow.h"

#include "platform/runtime/EventLoop.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/SerialQueue.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

namespace muvelo::platform::provider {

namespace {

// Read by flows whose source knew none of the origin's values.
const FlowOrigin& appFlowNoOrigin() {
    static const FlowOrigin none;
    return none;
}

} // namespace

// Everything the two flow kinds share beside their I/O. The flow holds only a reference to it, so
// it has to outlive the flow object; the Block structs below see to that.
struct AppProxyFlow::State {
    // Completions start out on the event loop of the thread that creates the flow, or on the
    // shared executor when that thread runs no loop. The origin is tested before it is moved from,
    // and one value out of the three is enough to keep it.
    State(FlowMetaData m, FlowOrigin o, const char* label)
        : meta(std::move(m)), queue(label, runtime::EventLoop::current().value_or(runtime::Executor::shared().executor())) {
        if (o.networkInterface || o.remoteHostname || o.localEndpoint)
            origin = std::make_unique<const FlowOrigin>(std::move(o));
    }

    // Returns a copy, so that the caller can post to the queue after the lock is released. It
    // takes the lock itself, so code already holding the lock must use the queue member directly.
    runtime::SerialQueue completionQueue() const {
        std::lock_guard lock(mutex);
        return queue;
    }

    // The origin is set in the constructor and not changed later, so the accessors can hand out
    // references into it without the lock.
    const FlowOrigin& originOrNone() const { return origin ? *origin : appFlowNoOrigin(); }

    // Copies the error out, so the record stays valid on its own. The caller holds the lock, which
    // keeps the flag and the error consistent with each other.
    static CloseRecord record(bool closed, const std::unique_ptr<ProviderError>& error) {
        return {closed, error ? std::optional<ProviderError>(*error) : std::nullopt};
    }

    const FlowMetaData meta;
    // Most flows have no origin values: they take no room then.
    std::unique_ptr<const FlowOrigin> origin;
    // The flow itself, for the completions handed to its I/O: they must not keep it alive, since
    // the I/O answers them only once the flow went away.
    std::weak_ptr<AppProxyFlow> self;
    // Guards the members below it, and also the derived flows' pendingRead_ and the TCP flow's
    // io_. The members above are written before create returns the flow and only read afterwards.
    // It is not recursive: a method that locks it must not be called while it is held, and that
    // includes io(), completionQueue() and an I/O that may answer at once.
    mutable std::mutex mutex;
    // Where completions run; rebound by bindCompletionQueue.
    runtime::SerialQueue queue;
    // Where the read under way completes: the queue bound when it started.
    std::optional<runtime::SerialQueue> readQueue;
    // The errors of the closes, made only for a close with an error.
    std::unique_ptr<ProviderError> readCloseError, writeCloseError;
    // Made only for a flow the provider refused with an explanation.
    std::unique_ptr<FlowRefusal> refusal;
    // The two closed flags and upstreamReady only ever go from false to true. readPending goes up
    // and down with each read, and while it is true readQueue and pendingRead_ belong to that
    // read.
    bool readClosed = false, writeClosed = false, readPending = false, upstreamReady = false;
    // Counts the reads started, so that an answer the I/O repeats never ends a later read.
    std::uint32_t readSerial = 0;
    // Searched linearly by the key's address; the pointer is compared and never followed. The
    // values are released with the state, after the flow object itself is gone.
    std::vector<std::pair<const void*, std::shared_ptr<void>>> associated;
};

AppProxyFlow::~AppProxyFlow() = default;

void AppProxyFlow::post(std::function<void()> work) const { state_.completionQueue().async(std::move(work)); }

// The new queue is stored before the I/O is told to move, so an operation started after this call
// completes on it. A read already under way keeps the queue it saved in readQueue.
void AppProxyFlow::bindCompletionQueue(const runtime::SerialQueue& queue) {
    {
        std::lock_guard lock(state_.mutex);
        state_.queue = queue;
    }
    // Outside the lock because the TCP version fetches its I/O through io(), which locks the same
    // mutex.
    ioMoveTo(queue);
}

ErrorCompletion AppProxyFlow::onQueue(ErrorCompletion completion) const {
    return onQueue(state_.completionQueue(), std::move(completion));
}

// The result is a callable function even when the completion given is empty, so the I/O can call
// it without a check; the emptiness is tested on the queue instead. The queue is captured when the
// operation starts, so a later rebind does not redirect it.
ErrorCompletion AppProxyFlow::onQueue(const runtime::SerialQueue& queue, ErrorCompletion completion) {
    return [queue, completion = std::move(completion)](std::optional<ProviderError> error) {
        queue.async([completion, error = std::move(error)] {
            if (completion) completion(error);
        });
    };
}

void AppProxyFlow::open(const std::optional<HostEndpoint>&, ErrorCompletion completion) {
    ioOpen(onQueue(std::move(completion)));
}

// The first close wins: a second one returns early, so its error is neither recorded nor passed to
// the I/O. For example, closeRead without an error followed by closeRead with one leaves a record
// that is closed and has no error.
void AppProxyFlow::closeRead(std::optional<ProviderError> error) {
    {
        std::lock_guard lock(state_.mutex);
        if (state_.readClosed) return;
        state_.readClosed = true;
        if (error) state_.readCloseError = std::make_unique<ProviderError>(*error);
    }
    // The error was copied into the state above, not moved, because the I/O needs it here as well.
    // The lock has to be released first, since the TCP version locks again to fetch its I/O.
    ioCloseRead(error);
}

// Works as closeRead does, on the write side's own flag and error, so that each side can be closed
// in either order.
void AppProxyFlow::closeWrite(std::optional<ProviderError> error) {
    {
        std::lock_guard lock(state_.mutex);
        if (state_.writeClosed) return;
        state_.writeClosed = true;
        if (error) state_.writeCloseError = std::make_unique<ProviderError>(*error);
    }
    ioCloseWrite(error);
}

const FlowMetaData& AppProxyFlow::metaData() const noexcept { return state_.meta; }
const std::optional<std::string>& AppProxyFlow::remoteHostname() const noexcept {
    return state_.originOrNone().remoteHostname;
}
const std::optional<std::string>& AppProxyFlow::networkInterface() const noexcept {
    return state_.originOrNone().networkInterface;
}

void AppProxyFlow::setAssociatedObject(const void* key, std::shared_ptr<void> value) {
    // Declared before the lock guard, so it is destroyed after the guard has let go. A replaced
    // object's destructor may then call back into the flow without deadlocking.
    std::shared_ptr<void> previous;
    std::lock_guard lock(state_.mutex);
    auto& entries = state_.associated;
    const auto it = std::find_if(entries.begin(), entries.end(), [key](const auto& entry) { return entry.first == key; });
    if (it == entries.end()) {
        entries.emplace_back(key, std::move(value));
        return;
    }
    previous.swap(it->second); // released after the lock
    it->second = std::move(value);
}

// Returns a shared copy, so the object stays alive for the caller even if another thread replaces
// the entry right after. An unknown key gives null.
std::shared_ptr<void> AppProxyFlow::associatedObject(const void* key) const {
    std::lock_guard lock(state_.mutex);
    for (const auto& [k, value] : state_.associated)
        if (k == key) return value;
    return nullptr;
}

AppProxyFlow::CloseRecord AppProxyFlow::readCloseRecord() const {
    std::lock_guard lock(state_.mutex);
    return State::record(state_.readClosed, state_.readCloseError);
}

AppProxyFlow::CloseRecord AppProxyFlow::writeCloseRecord() const {
    std::lock_guard lock(state_.mutex);
    return State::record(state_.writeClosed, state_.writeCloseError);
}

bool AppProxyFlow::readClosed() const {
    std::lock_guard lock(state_.mutex);
    return state_.readClosed;
}

bool AppProxyFlow::writeClosed() const {
    std::lock_guard lock(state_.mutex);
    return state_.writeClosed;
}

// TCP

namespace {

// What a TCP flow's I/O becomes once the flow handed its connection over: every operation finds the
// flow not connected, and the closes and the release leave the connection to its taker, so the
// flow keeps nothing of the source's beside the connection.
class HandedOverTCPFlowIO final : public TCPFlowIO {
public:
    // Calling back at once is fine here: the flow passes in a wrapper that posts to a queue, and a
    // read's answer goes through readEnded, which posts too. takeConnection is not overridden, so
    // a second request for the connection gets the base class's empty answer.
    void open(ErrorCompletion done) override { done(flowError(FlowErrorCode::notConnected)); }
    void read(ReadCompletion done) override { done(std::nullopt, flowError(FlowErrorCode::notConnected)); }
    void write(Bytes, ErrorCompletion done) override { done(flowError(FlowErrorCode::notConnected)); }
    void closeRead(const std::optional<ProviderError>&) override {}
    void closeWrite(const std::optional<ProviderError>&) override {}
    void release() override {}
};

// One for every flow, never destroyed (flows may outlive static destruction); not counted.
std::shared_ptr<TCPFlowIO> handedOverTCPFlowIO() {
    static HandedOverTCPFlowIO* const io = new HandedOverTCPFlowIO();
    // Aliases an empty pointer, so the result has no control block: copying it touches no counter
    // and dropping the last copy deletes nothing.
    return std::shared_ptr<TCPFlowIO>(std::shared_ptr<TCPFlowIO>(), io);
}

} // namespace

// The flow and its state in one allocation: the state is destroyed after the flow, whose release of
// its I/O still reads it.
struct AppProxyTCPFlow::Block {
    Block(FlowMetaData meta, FlowOrigin origin, HostEndpoint remote, std::shared_ptr<TCPFlowIO> io)
        : state(std::move(meta), std::move(origin), "com.ravik.Muvelo.app-flow.tcp"),
          flow(state, std::move(remote), std::move(io)) {}

    // Has to stay declared before the flow: members are destroyed in reverse order, so swapping
    // the two would end the state while the flow's destructor still locks it.
    State state;
    AppProxyTCPFlow flow;
};

// The returned pointer points at the flow but owns the whole block, so the last reference to the
// flow frees both together.
std::shared_ptr<AppProxyTCPFlow> AppProxyTCPFlow::create(FlowMetaData meta, FlowOrigin origin, HostEndpoint remote,
                                                         std::shared_ptr<TCPFlowIO> io) {
    auto block = std::make_shared<Block>(std::move(meta), std::move(origin), std::move(remote), std::move(io));
    AppProxyTCPFlow* flow = &block->flow;
    // The strong pointer made here is only temporary; the state keeps a weak one. A strong one
    // would make the block own itself and never be freed.
    block->state.self = std::shared_ptr<AppProxyFlow>(block, flow);
    return std::shared_ptr<AppProxyTCPFlow>(std::move(block), flow);
}

AppProxyTCPFlow::AppProxyTCPFlow(State& state, HostEndpoint remote, std::shared_ptr<TCPFlowIO> io)
    : AppProxyFlow(state), remote_(std::move(remote)), io_(std::move(io)) {}

// Takes the pending completion under the lock and clears readPending, so this and readEnded cannot
// both answer the same read. With no read pending it does nothing.
template <class Completion, class End>
void AppProxyFlow::endPendingRead(Completion& pendingRead, End end) {
    Completion pending;
    std::optional<runtime::SerialQueue> queue;
    {
        std::lock_guard lock(state_.mutex);
        if (!state_.readPending) return;
        state_.readPending = false;
        pending = std::move(pendingRead);
        queue = std::move(state_.readQueue);
    }
    queue->async([pending = std::move(pending), end = std::move(end)] {
        if (pending) end(pending);
    });
}

AppProxyTCPFlow::~AppProxyTCPFlow() {
    io_->release();
    endPendingRead(pendingRead_, [](const ReadCompletion& pending) {
        pending(std::nullopt, flowError(FlowErrorCode::notConnected));
    });
}

// Copies the pointer under the lock, since handedOver may swap io_ on another thread. The copy
// keeps the old I/O alive until the caller's operation returns.
std::shared_ptr<TCPFlowIO> AppProxyTCPFlow::io() const {
    std::lock_guard lock(state_.mutex);
    return io_;
}

void AppProxyTCPFlow::ioOpen(ErrorCompletion done) { io()->open(std::move(done)); }
void AppProxyTCPFlow::ioCloseRead(const std::optional<ProviderError>& error) { io()->closeRead(error); }
void AppProxyTCPFlow::ioCloseWrite(const std::optional<ProviderError>& error) { io()->closeWrite(error); }
void AppProxyTCPFlow::ioMoveTo(const runtime::SerialQueue& queue) { io()->moveTo(queue); }

void AppProxyTCPFlow::readData(ReadCompletion completion) {
    std::uint32_t serial = 0;
    std::shared_ptr<TCPFlowIO> io;
    {
        std::lock_guard lock(state_.mutex);
        if (state_.readPending) {
            // Posts to the queue member directly, because post() would lock the mutex that is
            // already held. The pending check comes before the closed check, so a second read on a
            // closed side still fails while the first is unanswered.
            state_.queue.async(
                [completion] { completion(std::nullopt, flowError(FlowErrorCode::readAlreadyPending)); });
            return;
        }
        if (state_.readClosed) {
            // Empty bytes without an error are how a read reports the end of the stream.
            state_.queue.async([completion] { completion(Bytes(), std::nullopt); });
            return;
        }
        // The read is fully recorded before the I/O is called, so an answer that arrives inside
        // io->read already finds it.
        state_.readPending = true;
        state_.readQueue.emplace(state_.queue);
        pendingRead_ = std::move(completion);
        serial = ++state_.readSerial;
        io = io_;
    }
    // The flow keeps the caller's completion, so that what waits on the I/O is no more than a weak
    // reference; the bytes are moved along, never copied.
    io->read([self = state_.self, serial](std::optional<Bytes> data, std::optional<ProviderError> error) {
        if (auto flow = self.lock())
            static_cast<AppProxyTCPFlow&>(*flow).readEnded(serial, std::move(data), std::move(error));
    });
}

void AppProxyTCPFlow::readEnded(std::uint32_t serial, std::optional<Bytes> data, std::optional<ProviderError> error) {
    ReadCompletion completion;
    std::optional<runtime::SerialQueue> queue;
    {
        std::lock_guard lock(state_.mutex);
        // Drops an answer that is not for the current read. For example, read 1 is answered and
        // read 2 starts, making readSerial 2; if the I/O then repeats its answer with serial 1, it
        // is ignored and read 2 stays pending.
        if (!state_.readPending || serial != state_.readSerial) return;
        state_.readPending = false;
        completion = std::move(pendingRead_);
        queue = std::move(state_.readQueue);
    }
    // The lambda is mutable so that the bytes can be moved on into the completion.
    queue->async([completion = std::move(completion), data = std::move(data), error = std::move(error)]() mutable {
        if (completion) completion(std::move(data), std::move(error));
    });
}

// Answers with an empty TakenConnection when a read is pending or either side is closed. Otherwise
// the I/O decides, and if it gives no connection the flow goes on with the I/O it has.
void AppProxyTCPFlow::takeConnection(ConnectionCompletion completion) {
    std::optional<runtime::SerialQueue> queue;
    std::shared_ptr<TCPFlowIO> io;
    {
        std::lock_guard lock(state_.mutex);
        if (state_.readPending || state_.readClosed || state_.writeClosed) {
            state_.queue.async([completion] { completion({}); });
            return;
        }
        queue.emplace(state_.queue);
        io = io_;
    }
    io->takeConnection([self = state_.self, queue = std::move(*queue), completion](TakenConnection taken) {
        if (taken.connection) {
            if (auto flow = self.lock()) static_cast<AppProxyTCPFlow&>(*flow).handedOver();
        }
        queue.async([completion, taken = std::move(taken)]() mutable { completion(std::move(taken)); });
    });
}

void AppProxyTCPFlow::handedOver() {
    std::shared_ptr<TCPFlowIO> source;
    {
        std::lock_guard lock(state_.mutex);
        source = std::exchange(io_, handedOverTCPFlowIO());
    }
    // The source's part ends here rather than with the flow: it holds nothing the flow still needs.
    source->release();
}

// Tells the I/O once. If a write came first, the flag is already set and this returns without a
// call.
void AppProxyTCPFlow::upstreamReady() {
    std::shared_ptr<TCPFlowIO> io;
    {
        std::lock_guard lock(state_.mutex);
        if (state_.upstreamReady) return;
        state_.upstreamReady = true;
        io = io_;
    }
    io->upstreamReady();
}

bool AppProxyTCPFlow::isUpstreamReady() const {
    std::lock_guard lock(state_.mutex);
    return state_.upstreamReady;
}

// The two locks are taken one after the other, not nested. Once the flow is ready the answer is
// false without asking the I/O.
bool AppProxyTCPFlow::appWaitsForAnswer() const {
    std::shared_ptr<TCPFlowIO> carried = io();
    return !isUpstreamReady() && carried->appWaitsForAnswer();
}

void AppProxyTCPFlow::explainRefusal(FlowRefusal refusal) {
    std::shared_ptr<TCPFlowIO> io;
    {
        std::lock_guard lock(state_.mutex);
        // Only the first explanation counts, and only before the flow is readied or its write side
        // closed. It therefore has to come before closeWrite; afterwards it is ignored and
        // refusal() stays empty.
        if (state_.refusal || state_.upstreamReady || state_.writeClosed) return;
        state_.refusal = std::make_unique<FlowRefusal>(refusal);
        io = io_;
    }
    io->explainRefusal(refusal);
}

std::optional<FlowRefusal> AppProxyTCPFlow::refusal() const {
    std::lock_guard lock(state_.mutex);
    return state_.refusal ? std::optional<FlowRefusal>(*state_.refusal) : std::nullopt;
}

void AppProxyTCPFlow::write(Bytes data, ErrorCompletion completion) {
    std::shared_ptr<TCPFlowIO> io;
    {
        std::lock_guard lock(state_.mutex);
        // A null io doubles as the mark for a closed write side, so the refusal can be posted
        // after the lock is released, as post() needs to lock again.
        if (!state_.writeClosed) io = io_;
        // What the upstream sent shows it answered; the source learns so from the write itself.
        if (io) state_.upstreamReady = true;
    }
    if (!io) {
        post([completion] { completion(flowError(FlowErrorCode::notConnected)); });
        return;
    }
    io->write(std::move(data), onQueue(std::move(completion)));
}

// UDP

struct AppProxyUDPFlow::Block {
    // As with TCP, the state comes before the flow so that it outlives it.
    Block(FlowMetaData meta, FlowOrigin origin, std::shared_ptr<UDPFlowIO> io)
        : state(std::move(meta), std::move(origin), "com.ravik.Muvelo.app-flow.udp"), flow(state, std::move(io)) {}

    State state;
    AppProxyUDPFlow flow;
};

std::shared_ptr<AppProxyUDPFlow> AppProxyUDPFlow::create(FlowMetaData meta, FlowOrigin origin,
                                                         std::shared_ptr<UDPFlowIO> io) {
    auto block = std::make_shared<Block>(std::move(meta), std::move(origin), std::move(io));
    AppProxyUDPFlow* flow = &block->flow;
    block->state.self = std::shared_ptr<AppProxyFlow>(block, flow);
    return std::shared_ptr<AppProxyUDPFlow>(std::move(block), flow);
}

AppProxyUDPFlow::AppProxyUDPFlow(State& state, std::shared_ptr<UDPFlowIO> io) : AppProxyFlow(state), io_(std::move(io)) {}

AppProxyUDPFlow::~AppProxyUDPFlow() {
    // The same order as for TCP: release first, then answer the read the I/O can no longer reach.
    io_->release();
    endPendingRead(pendingRead_, [](const DatagramsCompletion& pending) {
        pending(std::nullopt, std::nullopt, flowError(FlowErrorCode::notConnected));
    });
}

// io_ is used without the lock here because a UDP flow never replaces it after construction.
// ioMoveTo is not overridden, so binding a queue changes only where completions run.
void AppProxyUDPFlow::ioOpen(ErrorCompletion done) { io_->open(std::move(done)); }
void AppProxyUDPFlow::ioCloseRead(const std::optional<ProviderError>& error) { io_->closeRead(error); }
void AppProxyUDPFlow::ioCloseWrite(const std::optional<ProviderError>& error) { io_->closeWrite(error); }

const std::optional<HostEndpoint>& AppProxyTCPFlow::localEndpoint() const noexcept {
    return state_.originOrNone().localEndpoint;
}

const std::optional<HostEndpoint>& AppProxyUDPFlow::localEndpoint() const noexcept {
    return state_.originOrNone().localEndpoint;
}

void AppProxyUDPFlow::readDatagrams(DatagramsCompletion completion) {
    std::uint32_t serial = 0;
    {
        std::lock_guard lock(state_.mutex);
        if (state_.readPending) {
            state_.queue.async([completion] {
                completion(std::nullopt, std::nullopt, flowError(FlowErrorCode::readAlreadyPending));
            });
            return;
        }
        if (state_.readClosed) {
            // Missing arrays without an error mean the end of the flow, unlike empty arrays, which
            // are an empty read.
            state_.queue.async([completion] { completion(std::nullopt, std::nullopt, std::nullopt); });
            return;
        }
        state_.readPending = true;
        state_.readQueue.emplace(state_.queue);
        pendingRead_ = std::move(completion);
        serial = ++state_.readSerial;
    }
    io_->readDatagrams([self = state_.self, serial](std::optional<std::vector<Bytes>> datagrams,
                                                    std::optional<std::vector<HostEndpoint>> endpoints,
                                                    std::optional<ProviderError> error) {
        if (auto flow = self.lock())
            static_cast<AppProxyUDPFlow&>(*flow).readEnded(serial, std::move(datagrams), std::move(endpoints),
                                                           std::move(error));
    });
}

// Filters repeated answers by flag and serial just as the TCP version does, then hands both arrays
// on together so that their indexes still match.
void AppProxyUDPFlow::readEnded(std::uint32_t serial, std::optional<std::vector<Bytes>> datagrams,
                                std::optional<std::vector<HostEndpoint>> endpoints, std::optional<ProviderError> error) {
    DatagramsCompletion completion;
    std::optional<runtime::SerialQueue> queue;
    {
        std::lock_guard lock(state_.mutex);
        if (!state_.readPending || serial != state_.readSerial) return;
        state_.readPending = false;
        completion = std::move(pendingRead_);
        queue = std::move(state_.readQueue);
    }
    queue->async([completion = std::move(completion), datagrams = std::move(datagrams),
                  endpoints = std::move(endpoints), error = std::move(error)]() mutable {
        if (completion) completion(std::move(datagrams), std::move(endpoints), std::move(error));
    });
}

// Reads the flow's queue now, so the completion runs on the queue bound at the time of this call.
void AppProxyUDPFlow::writeDatagrams(std::vector<Bytes> datagrams, std::vector<HostEndpoint> sentBy,
                                     ErrorCompletion completion) {
    writeDatagrams(std::move(datagrams), std::move(sentBy), state_.completionQueue(), std::move(completion));
}

void AppProxyUDPFlow::writeDatagrams(std::vector<Bytes> datagrams, std::vector<HostEndpoint> sentBy,
                                     const runtime::SerialQueue& completionQueue, ErrorCompletion completion) {
    if (writeClosed()) {
        completionQueue.async([completion] { completion(flowError(FlowErrorCode::notConnected)); });
        return;
    }
    // A mismatch refuses the whole batch: 3 datagrams with 2 endpoints send nothing and complete
    // with invalidArgument. The closed check comes first, so on a closed flow the same call
    // reports notConnected.
    if (datagrams.size() != sentBy.size()) {
        completionQueue.async([completion] { completion(flowError(FlowErrorCode::invalidArgument)); });
        return;
    }
    io_->writeDatagrams(std::move(datagrams), std::move(sentBy), onQueue(completionQueue, std::move(completion)));
}

// Applies the same two checks in the same order, but a refusal calls the completion directly,
// inside this call. No lock is held by then, so the completion may use the flow.
void AppProxyUDPFlow::writeDatagramsCompletingAnywhere(std::vector<Bytes> datagrams, std::vector<HostEndpoint> sentBy,
                                                       ErrorCompletion completion) {
    std::optional<ProviderError> refused;
    if (writeClosed()) refused = flowError(FlowErrorCode::notConnected);
    else if (datagrams.size() != sentBy.size()) refused = flowError(FlowErrorCode::invalidArgument);
    if (refused) {
        if (completion) completion(refused);
        return;
    }
    // The other overloads get a callable function from onQueue. Here the completion goes to the
    // I/O unwrapped, so an empty one is replaced with one that does nothing.
    if (!completion) completion = [](std::optional<ProviderError>) {};
    io_->writeDatagrams(std::move(datagrams), std::move(sentBy), std::move(completion));
}

} // namespace muvelo::platform::provider

/*
 * Plays the app's end of TCP and UDP flows in process, so that a test can drive a provider without
 * real sockets. One driver object serves both ends of a flow: the flow object calls its open,
 * read, write and close methods, while the test calls send, received and the waits on it. App data
 * goes into a queue and is handed over through a single pending read, and provider data is
 * collected for the test to inspect. One mutex and condition variable per flow guard this state,
 * and completions run after that mutex is released, so they may call straight back in. The offers
 * at the end run a provider's entry on a fresh thread and wait for its answer.
 */
#include "platform/provider/testing/TestFlowDriver.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace muvelo::platform::provider::testing {

namespace {

// The most bytes one TCP read hands over: with 100000 bytes queued, the first read gets 65536 and
// the next 34464.
constexpr std::size_t readLimit = 64 * 1024;

// The bytes the app sent and the provider has not read yet, in one reused ring: a send copies into
// it and a read copies out of it, so neither allocates once the ring has grown to the app's lead.
class DriverByteRing {
public:
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    void append(const std::uint8_t* data, std::size_t count) {
        if (count == 0) return;
        // Must come before the mask is computed: the storage may still be empty, and growing it
        // moves head_ back to 0.
        reserve(size_ + count);
        const std::size_t mask = storage_.size() - 1;
        const std::size_t tail = (head_ + size_) & mask;
        // The copy splits where the ring wraps. With a capacity of 4096, head_ 4000 and size_ 50,
        // the tail is 4050, so of 100 new bytes 46 go to the end and 54 to the start.
        const std::size_t first = std::min(count, storage_.size() - tail);
        std::memcpy(storage_.data() + tail, data, first);
        std::memcpy(storage_.data(), data + first, count - first);
        size_ += count;
    }

    // Takes the first `count` bytes (at most size()).
    Bytes take(std::size_t count) {
        // Filled by insert rather than sized first: a sized vector would be zeroed before the copy.
        Bytes out;
        out.reserve(count);
        const std::size_t first = std::min(count, storage_.size() - head_);
        out.insert(out.end(), storage_.data() + head_, storage_.data() + head_ + first);
        out.insert(out.end(), storage_.data(), storage_.data() + (count - first));
        // A drained ring restarts at position 0, which keeps the next append in one piece when it
        // fits; otherwise the head moves on and wraps by the mask.
        head_ = size_ == count ? 0 : (head_ + count) & (storage_.size() - 1);
        size_ -= count;
        return out;
    }

private:
    // The capacity stays a power of two, so that positions wrap by a mask.
    void reserve(std::size_t needed) {
        if (needed <= storage_.size()) return;
        // Doubles from at least 4096, so a need of 10000 gives 16384. The storage never shrinks.
        std::size_t capacity = std::max<std::size_t>(storage_.size(), 4096);
        while (capacity < needed) capacity *= 2;
        const std::size_t count = size_;
        std::vector<std::uint8_t> grown(capacity);
        if (count > 0) {
            // Unrolls a wrapped ring: the piece from head_ to the end goes first and the wrapped
            // piece follows, so the oldest byte lands at 0 and head_ can be reset.
            const std::size_t first = std::min(count, storage_.size() - head_);
            std::memcpy(grown.data(), storage_.data() + head_, first);
            std::memcpy(grown.data() + first, storage_.data(), count - first);
        }
        storage_ = std::move(grown);
        head_ = 0;
    }

    std::vector<std::uint8_t> storage_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// Runs a completion outside every lock of the driver.
template <class F>
void call(F&& f) {
    if (f) f();
}

ProviderError notConnected() { return flowError(FlowErrorCode::notConnected); }
ProviderError peerReset() { return flowError(FlowErrorCode::peerReset); }

// What the provider did to one side, kept small: the error only when there was one.
struct DriverClosing {
    bool closed = false;
    std::unique_ptr<ProviderError> error;

    void record(const std::optional<ProviderError>& e) {
        closed = true;
        // The latest close wins: closing again without an error clears an error recorded earlier.
        error = e ? std::make_unique<ProviderError>(*e) : nullptr;
    }
    AppSideClosing seen() const { return {closed, error ? std::optional<ProviderError>(*error) : std::nullopt}; }
};

// Shared by both app sides: the open script and the record of the provider's closes. A flow that
// plays no script, as most do, keeps none.
struct Common {
    // Also guards the fields of the TCP or UDP driver that owns this struct, so flags and queues
    // change together. It isn't recursive: nothing that holds it may call a method that locks it.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::unique_ptr<const FlowScript> scripted;
    // Set by any open call, whatever comes of it, while opened needs a successful one. TCP reads
    // and writes check opened, UDP ones check openCalled.
    bool openCalled = false;
    bool opened = false;
    bool released = false;
    // Set only while a scripted open hangs; release() takes it out and completes it with
    // notConnected.
    std::unique_ptr<ErrorCompletion> pendingOpen; // Open::never
    DriverClosing readClosing;
    DriverClosing writeClosing;

    explicit Common(FlowScript script) {
        // Any field that differs from the defaults makes the script worth keeping; otherwise
        // script() answers with one shared default.
        if (script.open != FlowScript::Open::succeed || script.openError || script.emptyReads != 0 ||
            script.duplicateWriteCompletions)
            scripted = std::make_unique<const FlowScript>(std::move(script));
    }

    const FlowScript& script() const {
        // The kept script is const and is not replaced after construction, so the reference may
        // also be used once the lock is released, as the failing open does.
        static const FlowScript plain;
        return scripted ? *scripted : plain;
    }

    // Call with the mutex held and run the result after unlocking. Emptying the slot here means
    // that the completion can be handed out once at most.
    ErrorCompletion takePendingOpen() {
        if (!pendingOpen) return nullptr;
        ErrorCompletion open = std::move(*pendingOpen);
        pendingOpen.reset();
        return open;
    }

    // Starts the open by the script; `refuse` is set when the app side cannot be opened.
    void open(ErrorCompletion done, std::optional<ProviderError> refuse) {
        std::unique_lock lock(mutex);
        openCalled = true;
        if (released) {
            // Every branch that completes unlocks first, since the completion may start a read or
            // write, which locks the same mutex.
            lock.unlock();
            done(notConnected());
            return;
        }
        switch (script().open) {
        case FlowScript::Open::never:
            pendingOpen = std::make_unique<ErrorCompletion>(std::move(done));
            return;
        case FlowScript::Open::fail:
            lock.unlock();
            done(script().openError.value_or(flowError(FlowErrorCode::refused)));
            return;
        case FlowScript::Open::succeed:
        case FlowScript::Open::twice:
            // Set before the completion runs, so that a read started from inside it already passes
            // the opened check. A refused open leaves it false and completes with the refusal.
            opened = !refuse;
            changed.notify_all();
            const bool twice = script().open == FlowScript::Open::twice;
            lock.unlock();
            done(refuse);
            if (twice) done(refuse);
            return;
        }
    }

    template <class Predicate>
    bool waitFor(Seconds timeout, Predicate predicate) const {
        std::unique_lock lock(mutex);
        // The predicate runs with the mutex held, so it must read fields directly and not through
        // the locking accessors. The result is the predicate's last value, false after a timeout.
        return changed.wait_for(lock, timeout, predicate);
    }
};

// The TCP pair of ends: a byte ring towards the provider and a growing buffer of what the provider
// wrote. finish() and reset() just set flags, which serveRead turns into an end or an error.
class DriverTCP final : public TCPFlowIO, public TestTCPAppSide {
public:
    explicit DriverTCP(FlowScript script) : common_(std::move(script)) {}

    // Provider side.
    void open(ErrorCompletion done) override {
        std::optional<ProviderError> refuse;
        {
            // The lock is scoped because common_.open takes the same mutex again.
            std::lock_guard lock(common_.mutex);
            if (reset_) refuse = notConnected();
        }
        common_.open(std::move(done), refuse);
    }

    void read(ReadCompletion done) override {
        std::unique_lock lock(common_.mutex);
        if (common_.released || !common_.opened) {
            lock.unlock();
            done(std::nullopt, notConnected());
            return;
        }
        // There is one slot, so the provider must have at most one read outstanding: a second read
        // would replace the completion of the first.
        pendingRead_ = std::move(done);
        serveRead(lock);
    }

    void write(Bytes data, ErrorCompletion done) override {
        std::unique_lock lock(common_.mutex);
        std::optional<ProviderError> error;
        if (common_.released || !common_.opened) {
            error = notConnected();
        } else if (reset_) {
            // Fails as soon as the app has reset, unlike a read, which first drains the bytes
            // already sent.
            error = peerReset();
        } else {
            received_.insert(received_.end(), data.begin(), data.end());
            common_.changed.notify_all();
        }
        const bool twice = common_.script().duplicateWriteCompletions;
        lock.unlock();
        done(error);
        if (twice) done(error);
    }

    void closeRead(const std::optional<ProviderError>& error) override {
        std::unique_lock lock(common_.mutex);
        common_.readClosing.record(error);
        common_.changed.notify_all();
        auto pending = std::move(pendingRead_);
        // Cleared explicitly, because serveRead and release take a filled slot for a read still
        // waiting.
        pendingRead_ = nullptr;
        lock.unlock();
        // A waiting read ends with empty bytes and no error, the same answer as at the end of the
        // app's data.
        if (pending) pending(Bytes(), std::nullopt);
    }

    void closeWrite(const std::optional<ProviderError>& error) override {
        std::lock_guard lock(common_.mutex);
        common_.writeClosing.record(error);
        common_.changed.notify_all();
    }

    void release() override {
        std::unique_lock lock(common_.mutex);
        // From here on open, read and write are answered with notConnected, and waitForWriteClosed
        // is satisfied even without a close.
        common_.released = true;
        common_.changed.notify_all();
        auto read = std::move(pendingRead_);
        pendingRead_ = nullptr;
        auto open = common_.takePendingOpen();
        lock.unlock();
        if (read) read(std::nullopt, notConnected());
        if (open) open(notConnected());
    }

    // App side.
    void send(const Bytes& data) override {
        std::unique_lock lock(common_.mutex);
        toProvider_.append(data.data(), data.size());
        // Answers a read that is already waiting; without one, the bytes stay in the ring until
        // the next read.
        serveRead(lock);
    }
    void finish() override {
        std::unique_lock lock(common_.mutex);
        finished_ = true;
        serveRead(lock);
    }
    void reset() override {
        std::unique_lock lock(common_.mutex);
        reset_ = true;
        serveRead(lock);
    }
    Bytes received() const override {
        std::lock_guard lock(common_.mutex);
        return received_;
    }
    bool waitForReceived(std::size_t count, Seconds timeout) const override {
        // Tests received_ directly, since waitFor already holds the mutex that received() would
        // lock.
        return common_.waitFor(timeout, [&] { return received_.size() >= count; });
    }
    bool waitForWriteClosed(Seconds timeout) const override {
        return common_.waitFor(timeout, [&] { return common_.writeClosing.closed || common_.released; });
    }
    bool waitForOpen(Seconds timeout) const override {
        // A failed, refused or hanging open never sets this, so the wait then runs to its timeout
        // and returns false.
        return common_.waitFor(timeout, [&] { return common_.opened; });
    }
    bool opened() const override {
        std::lock_guard lock(common_.mutex);
        return common_.opened;
    }
    AppSideClosing readClosing() const override {
        std::lock_guard lock(common_.mutex);
        return common_.readClosing.seen();
    }
    AppSideClosing writeClosing() const override {
        std::lock_guard lock(common_.mutex);
        return common_.writeClosing.seen();
    }

private:
    // Completes the pending read when it can be answered; releases the lock.
    void serveRead(std::unique_lock<std::mutex>& lock) {
        if (!pendingRead_) return;
        std::optional<Bytes> data;
        std::optional<ProviderError> error;
        // The order matters: bytes sent before a reset or finish are delivered first, then a reset
        // wins over a plain end. With nothing to report, the read stays pending and the caller's
        // lock is still held.
        if (!toProvider_.empty()) {
            data = toProvider_.take(std::min(readLimit, toProvider_.size()));
        } else if (reset_) {
            error = peerReset();
        } else if (finished_) {
            data = Bytes();
        } else {
            return;
        }
        auto done = std::move(pendingRead_);
        pendingRead_ = nullptr;
        // Slot emptied and lock released before the call, so the completion can issue the next
        // read.
        lock.unlock();
        done(std::move(data), std::move(error));
    }

    Common common_;
    DriverByteRing toProvider_;
    bool finished_ = false;
    bool reset_ = false;
    ReadCompletion pendingRead_;
    Bytes received_;
};

// The UDP pair of ends. It differs from TCP in that reads and writes need just an open call, not a
// successful one, which keeps datagrams readable after a refused open.
class DriverUDP final : public UDPFlowIO, public TestUDPAppSide {
public:
    DriverUDP(FlowScript script, bool keepReceived) : common_(std::move(script)), keepReceived_(keepReceived) {
        // Copied into a counter of its own because serveRead counts it down while the script is
        // const.
        emptyReads_ = common_.script().emptyReads;
    }

    void open(ErrorCompletion done) override {
        std::optional<ProviderError> refuse;
        {
            std::lock_guard lock(common_.mutex);
            if (closed_) refuse = peerReset(); // what it sent stays readable
        }
        common_.open(std::move(done), refuse);
    }

    void readDatagrams(DatagramsCompletion done) override {
        std::unique_lock lock(common_.mutex);
        if (common_.released || !common_.openCalled) {
            lock.unlock();
            done(std::nullopt, std::nullopt, notConnected());
            return;
        }
        pendingRead_ = std::move(done);
        serveRead(lock);
    }

    void writeDatagrams(std::vector<Bytes> datagrams, std::vector<HostEndpoint> sentBy, ErrorCompletion done) override {
        std::unique_lock lock(common_.mutex);
        std::optional<ProviderError> error;
        if (common_.released || !common_.openCalled) {
            error = notConnected();
        } else if (closed_) {
            error = peerReset();
        } else {
            // Counted even when the datagrams aren't kept, so that waitForReceived works in both
            // modes.
            receivedCount_ += datagrams.size();
            // Pairs the two arrays by index, so sentBy must hold at least as many entries as
            // datagrams.
            if (keepReceived_)
                for (std::size_t i = 0; i < datagrams.size(); ++i)
                    received_.push_back({std::move(datagrams[i]), std::move(sentBy[i])});
        }
        const bool twice = common_.script().duplicateWriteCompletions;
        lock.unlock();
        // Told once the lock is free, so a waiter woken does not sleep again on it; the flow that
        // called us keeps us alive meanwhile.
        if (!error) common_.changed.notify_all();
        done(error);
        if (twice) done(error);
    }

    void closeRead(const std::optional<ProviderError>& error) override {
        std::unique_lock lock(common_.mutex);
        common_.readClosing.record(error);
        common_.changed.notify_all();
        auto pending = std::move(pendingRead_);
        pendingRead_ = nullptr;
        lock.unlock();
        // Neither arrays nor an error means the end of the flow; two empty arrays are an ordinary
        // read that brought nothing.
        if (pending) pending(std::nullopt, std::nullopt, std::nullopt);
    }

    void closeWrite(const std::optional<ProviderError>& error) override {
        std::lock_guard lock(common_.mutex);
        common_.writeClosing.record(error);
        common_.changed.notify_all();
    }

    void release() override {
        std::unique_lock lock(common_.mutex);
        common_.released = true;
        common_.changed.notify_all();
        auto read = std::move(pendingRead_);
        pendingRead_ = nullptr;
        auto open = common_.takePendingOpen();
        lock.unlock();
        if (read) read(std::nullopt, std::nullopt, notConnected());
        if (open) open(notConnected());
    }

    void send(const Bytes& data, const HostEndpoint& destination) override {
        std::unique_lock lock(common_.mutex);
        // Datagrams sent after close() are dropped, while those queued before it can still be
        // read.
        if (closed_) return;
        toProvider_.push_back({data, destination});
        serveRead(lock);
    }
    void close() override {
        std::unique_lock lock(common_.mutex);
        closed_ = true;
        serveRead(lock);
    }
    std::vector<Datagram> received() const override {
        std::lock_guard lock(common_.mutex);
        return received_;
    }
    bool waitForReceived(std::size_t count, Seconds timeout) const override {
        return common_.waitFor(timeout, [&] { return receivedCount_ >= count; });
    }
    bool waitForWriteClosed(Seconds timeout) const override {
        return common_.waitFor(timeout, [&] { return common_.writeClosing.closed || common_.released; });
    }
    bool opened() const override {
        std::lock_guard lock(common_.mutex);
        return common_.opened;
    }
    AppSideClosing readClosing() const override {
        std::lock_guard lock(common_.mutex);
        return common_.readClosing.seen();
    }
    AppSideClosing writeClosing() const override {
        std::lock_guard lock(common_.mutex);
        return common_.writeClosing.seen();
    }

private:
    void serveRead(std::unique_lock<std::mutex>& lock) {
        if (!pendingRead_) return;
        std::optional<std::vector<Bytes>> datagrams;
        std::optional<std::vector<HostEndpoint>> endpoints;
        // Scripted empty reads go first, even with datagrams waiting: with emptyReads at 2, the
        // third read is the first to carry data.
        if (emptyReads_ > 0) {
            --emptyReads_;
            datagrams.emplace();
            endpoints.emplace();
        } else if (!toProvider_.empty()) {
            datagrams.emplace();
            endpoints.emplace();
            // Hands over the whole queue in one read, with endpoints at the same index as their
            // datagrams; there is no limit as on the TCP side.
            for (auto& d : toProvider_) {
                datagrams->push_back(std::move(d.data));
                endpoints->push_back(std::move(d.endpoint));
            }
            toProvider_.clear();
        } else if (!closed_) {
            return;
        }
        auto done = std::move(pendingRead_);
        pendingRead_ = nullptr;
        lock.unlock();
        done(std::move(datagrams), std::move(endpoints), std::nullopt);
    }

    Common common_;
    std::deque<Datagram> toProvider_;
    std::vector<Datagram> received_;
    // Kept apart from received_.size(), which stays 0 when datagrams are not stored.
    std::size_t receivedCount_ = 0;
    bool keepReceived_ = true;
    bool closed_ = false;
    int emptyReads_ = 0;
    DatagramsCompletion pendingRead_;
};

// Runs f on a new thread and blocks until it is done. The join makes the result visible here
// without a lock; the result type must be default-constructible, and an exception leaving f would
// terminate the process.
template <class F>
auto onDriverThread(F f) {
    decltype(f()) result{};
    std::thread([&] { result = f(); }).join();
    return result;
}

} // namespace

std::optional<int> AppSideClosing::posixCode() const {
    // Errors of another domain, as well as a close without an error, give nullopt.
    if (error && error->domain() == errorDomain::posix) return static_cast<int>(error->code());
    return std::nullopt;
}

std::string TestTCPAppSide::receivedText() const {
    // One copy is taken first, so that both iterators belong to the same vector.
    const Bytes bytes = received();
    return std::string(bytes.begin(), bytes.end());
}

TestFlowDriver::TestFlowDriver(std::shared_ptr<TransparentProxyProviderBase> provider) : provider_(std::move(provider)) {}

TestFlowDriver::TCP TestFlowDriver::tcp(TestFlowOptions options) {
    // The same object becomes the flow's I/O and the test's app side, which is how the two ends
    // share state. It is shared, so the test may keep its side after dropping the flow.
    auto io = std::make_shared<DriverTCP>(std::move(options.script));
    auto flow = AppProxyTCPFlow::create(std::move(options.metaData), std::move(options.origin),
                                        std::move(options.remoteEndpoint), io);
    return {std::move(flow), std::move(io)};
}

TestFlowDriver::UDP TestFlowDriver::udp(TestFlowOptions options) {
    // UDP options carry no remote endpoint into the flow; each datagram names its own.
    auto io = std::make_shared<DriverUDP>(std::move(options.script), options.keepReceived);
    auto flow = AppProxyUDPFlow::create(std::move(options.metaData), std::move(options.origin), io);
    return {std::move(flow), std::move(io)};
}

bool TestFlowDriver::offer(const std::shared_ptr<AppProxyTCPFlow>& flow) {
    // Without a provider this answers false and starts no thread.
    return provider_ && onDriverThread([&] { return provider_->handleNewFlow(flow); });
}

bool TestFlowDriver::offer(const std::shared_ptr<AppProxyUDPFlow>& flow, const HostEndpoint& initialRemoteEndpoint) {
    return provider_ && onDriverThread([&] { return provider_->handleNewUDPFlow(flow, initialRemoteEndpoint); });
}

FilterNewFlowVerdict TestFlowDriver::offer(FilterDataProviderBase& filter, const FilterSocketFlow& flow) {
    // An optional spares the verdict type a default constructor, which onDriverThread would need.
    // It is filled by the time join returns.
    std::optional<FilterNewFlowVerdict> verdict;
    std::thread([&] { verdict = filter.handleNewFlow(flow); }).join();
    return *verdict;
}

} // namespace muvelo::platform::provider::testing

/*
 * Plays both ends of a connection in memory. Bytes that a test delivers collect in one buffer and
 * receives wait in a queue; serve() matches the two, oldest receive first, whenever bytes, a
 * receive, an end of stream or an error comes in. mutex_ guards the buffers and flags, while
 * handlers_ holds the connection state and carries the callbacks. An error, once set, outranks
 * unread bytes and answers every later receive.
 */
#include "platform/net/testing/FakeConnection.h"

namespace muvelo::platform::net::testing {

FakeConnection::FakeConnection(Behavior behavior, Endpoint endpoint, Parameters parameters)
    : behavior_(behavior),
      endpoint_(std::move(endpoint)),
      parameters_(std::move(parameters)),
      handlers_(runtime::SerialQueue("com.ravik.Muvelo.fake-connection")) {}

void FakeConnection::setStateUpdateHandler(StateHandler handler) { handlers_.setStateHandler(std::move(handler)); }
void FakeConnection::setViabilityUpdateHandler(std::function<void(bool)> handler) {
    std::lock_guard lock(mutex_);
    viability_ = std::move(handler);
}
void FakeConnection::setBetterPathUpdateHandler(std::function<void(bool)> handler) {
    std::lock_guard lock(mutex_);
    betterPath_ = std::move(handler);
}

void FakeConnection::emitViability(bool viable) {
    std::function<void(bool)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = viability_;
    }
    // On the connection's queue, as a real connection delivers it: a caller's thread would race its owner.
    if (handler) post([handler, viable] { handler(viable); });
}

void FakeConnection::emitBetterPath(bool better) {
    std::function<void(bool)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = betterPath_;
    }
    if (handler) post([handler, better] { handler(better); });
}
void FakeConnection::setPathUpdateHandler(std::function<void(ConnectionPath)>) {}

void FakeConnection::start(runtime::SerialQueue queue) {
    std::lock_guard lock(mutex_);
    if (!handlers_.start(std::move(queue))) return;
    setState(ConnectionState::preparing());
    if (behavior_.neverReady) return;
    if (behavior_.failAtStart) {
        // Set before serve(), so receives queued before start complete with this error instead of
        // waiting.
        error_ = behavior_.failAtStart;
        setState(ConnectionState::failed(*behavior_.failAtStart));
        return serve();
    }
    setState(ConnectionState::ready());
    serve();
}

ConnectionState FakeConnection::state() const { return handlers_.state(); }

void FakeConnection::send(std::optional<Bytes> content, ContentContext context, bool isComplete, SendCompletion completion) {
    std::lock_guard lock(mutex_);
    std::optional<NWError> result;
    // Cancellation is tested first, then a stored error, then a finished stream, which gives
    // EPIPE. A failed send records nothing. There is no check for a started connection: bytes sent
    // before start() are recorded too.
    if (handlers_.state().kind == ConnectionState::Kind::cancelled) result = NWError::posix(ECANCELED);
    else if (error_) result = error_;
    else if (sentFinal_) result = NWError::posix(EPIPE);
    else {
        if (content) sent_.insert(sent_.end(), content->begin(), content->end());
        if (content && !content->empty()) sendSizes_.push_back(content->size());
        if (context == ContentContext::finalMessage && isComplete) sentFinal_ = true;
        if (behavior_.echo && content) inbound_.insert(inbound_.end(), content->begin(), content->end());
        // With echo on, the final send also ends the input, so a reader gets the bytes back and
        // then the end of the stream.
        if (behavior_.echo && sentFinal_) ended_ = true;
    }
    if (completion) post([completion, result] { completion(result); });
    serve();
}

void FakeConnection::receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) {
    std::lock_guard lock(mutex_);
    receives_.push_back(Pending{minimum, maximum, std::move(completion)});
    serve();
}

void FakeConnection::deliver(Bytes data) {
    std::lock_guard lock(mutex_);
    inbound_.insert(inbound_.end(), data.begin(), data.end());
    serve();
}

void FakeConnection::deliverEndOfStream() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    serve();
}

void FakeConnection::failWith(NWError error) {
    std::lock_guard lock(mutex_);
    error_ = error;
    setState(ConnectionState::failed(error));
    serve();
}

void FakeConnection::emitState(ConnectionState state) {
    std::lock_guard lock(mutex_);
    // Only the state changes: error_ is untouched and serve() is not run, so waiting receives are
    // not answered from here.
    setState(state);
}

void FakeConnection::cancel() {
    std::lock_guard lock(mutex_);
    ++cancels_;
    if (handlers_.state().kind == ConnectionState::Kind::cancelled) return;
    // The waiting receives are answered before the cancelled state is emitted. Repeated calls only
    // raise the count.
    error_ = NWError::posix(ECANCELED);
    serve();
    setState(ConnectionState::cancelled());
}

void FakeConnection::forceCancel() { cancel(); }

Bytes FakeConnection::sentBytes() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::vector<std::size_t> FakeConnection::sendSizes() const {
    std::lock_guard lock(mutex_);
    return sendSizes_;
}

bool FakeConnection::sentFinal() const {
    std::lock_guard lock(mutex_);
    return sentFinal_;
}

int FakeConnection::cancelCount() const {
    std::lock_guard lock(mutex_);
    return cancels_;
}

std::size_t FakeConnection::unreadBytes() const {
    std::lock_guard lock(mutex_);
    return inbound_.size();
}

std::size_t FakeConnection::waitingReceives() const {
    std::lock_guard lock(mutex_);
    return receives_.size();
}

void FakeConnection::serve() {
    // Receives made before the connection leaves preparing wait in the queue, unless an error is
    // set.
    bool started = handlers_.started() && handlers_.state().kind != ConnectionState::Kind::preparing;
    while (!receives_.empty()) {
        auto& r = receives_.front();
        std::optional<Bytes> data;
        bool complete = false;
        std::optional<NWError> error;
        if (error_) {
            error = error_;
        } else if (!started) {
            return;
        } else if (behavior_.emptyReads) {
        } else {
            // A minimum of 0 counts as 1, so an empty buffer completes no receive here before the
            // end of the stream. With minimum 4 and maximum 10, 3 bytes wait, 6 are handed over at
            // once, and 3 go out after all once ended_ is set. A maximum below the minimum is
            // raised to it.
            std::size_t minimum = std::max<std::size_t>(r.minimum, 1);
            if (inbound_.size() < minimum && !ended_) return;
            std::size_t n = std::min(inbound_.size(), std::max(r.maximum, minimum));
            if (n > 0) data.emplace(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(n));
            inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(n));
            // With 6 bytes left, ended_ set and a maximum of 4, the first receive gets 4 and is
            // not complete; the next gets 2 and is.
            complete = ended_ && inbound_.empty();
        }
        // Moved out first: `r` refers to the front element, which pop_front destroys.
        auto completion = std::move(r.completion);
        receives_.pop_front();
        int times = behavior_.doubleCompletion ? 2 : 1;
        for (int i = 0; i < times; ++i)
            post([completion, data, complete, error] {
                if (completion) completion(data, complete ? ContentContext::finalMessage : ContentContext::defaultMessage, complete, error);
            });
    }
}

}  // namespace muvelo::platform::net::testing

#include "shared/protocols/ssh/SSHConnection.h"

#include "platform/net/ReadBuffers.h"
#include "shared/protocols/ssh/SSHError.h"
#include "shared/protocols/ssh/SSHIdentification.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace muvelo {

namespace {

// The most one read hands over: with the next read already asked for, fewer and larger reads mean
// fewer wake-ups between the socket's loop and the connection's queue.
constexpr size_t receiveChunk = 262'144;

std::exception_ptr asPointer(const SSHError& error) { return std::make_exception_ptr(error); }

SSHError closedWith(std::string text) { return SSHError::connectionClosed(std::move(text)); }

} // namespace

SSHConnection::SSHConnection(int64_t seq, std::shared_ptr<platform::net::Connection> connection,
                             platform::runtime::SerialQueue queue, std::unique_ptr<SSHClientSession> session,
                             ProxyCodecEnvironment environment, std::function<void(std::string)> log, Tuning tuning)
    : seq_(seq), connection_(std::move(connection)), queue_(std::move(queue)), session_(std::move(session)),
      tuning_(tuning), environment_(std::move(environment)), log_(std::move(log)), table_(tuning.channels) {}

SSHConnection::~SSHConnection() {
    // The last owner let go without a close: do not leave the socket open behind us.
    if (!endReason_ && connection_) connection_->cancel();
}

int64_t SSHConnection::wholeSeconds(double seconds) {
    if (!(seconds > 0)) return 0;  // NaN too
    if (seconds >= 9.2e18) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(seconds);
}

std::string SSHConnection::clientSoftwareVersion() {
#ifdef MUVELO_VERSION
    return MUVELO_VERSION[0] ? MUVELO_VERSION : "0";
#else
    return "0";
#endif
}

SSHError SSHConnection::handshakeTimeoutError(double timeout) {
    return SSHError(SSHError::TimedOut{"the SSH handshake", wholeSeconds(timeout)});
}

bool SSHConnection::isCredentialRefusal(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const SSHError& e) {
        return e.isCredentialRefusal();
    } catch (...) {
        return false;
    }
}

std::exception_ptr SSHConnection::closedError(std::string text) { return asPointer(closedWith(std::move(text))); }

// Pool-facing state.

bool SSHConnection::reserveChannel() {
    std::lock_guard guard(lock);
    if (!acceptsChannels || shortOfChannels || closedUnderLock || channelsInUse >= tuning_.maxChannels) return false;
    ++channelsInUse;
    return true;
}

void SSHConnection::releaseChannel() {
    bool closeNow = false;
    {
        std::lock_guard guard(lock);
        channelsInUse = std::max(channelsInUse - 1, 0);
        shortOfChannels = false;
        closeNow = channelsInUse == 0 && !acceptsChannels && !closedUnderLock;
    }
    if (closeNow) scheduleClose();
}

void SSHConnection::retire() {
    bool closeNow = false;
    {
        std::lock_guard guard(lock);
        acceptsChannels = false;
        closeNow = channelsInUse == 0 && !closedUnderLock;
    }
    if (closeNow) scheduleClose();
}

void SSHConnection::markShortOfChannels() {
    std::lock_guard guard(lock);
    shortOfChannels = true;
}

void SSHConnection::onEnd(std::function<void()> handler) {
    {
        std::lock_guard guard(lock);
        if (!closedUnderLock) {
            endHandlers.push_back(std::move(handler));
            return;
        }
    }
    handler();
}

bool SSHConnection::isClosed() {
    std::lock_guard guard(lock);
    return closedUnderLock;
}

int SSHConnection::reservations() {
    std::lock_guard guard(lock);
    return channelsInUse;
}

std::optional<SSHPublicKey> SSHConnection::fetchedHostKey() {
    std::lock_guard guard(lock);
    return hostKeyFetched;
}

// Start and receiving.

void SSHConnection::start(Completion handshake) {
    queue_.async([self = shared_from_this(), handshake = std::move(handshake)]() mutable {
        self->startOnQueue(std::move(handshake));
    });
}

void SSHConnection::startOnQueue(Completion handshake) {
    handshake_ = std::move(handshake);
    if (endReason_) {
        auto done = std::exchange(handshake_, nullptr);
        done(asPointer(*endReason_));
        return;
    }
    std::weak_ptr<SSHConnection> weak = weak_from_this();
    connection_->setStateUpdateHandler([weak](platform::net::ConnectionState state) {
        auto self = weak.lock();
        if (!self) return;
        using Kind = platform::net::ConnectionState::Kind;
        if (state.kind == Kind::failed) {
            const std::string text = state.error ? state.error->readableText() : "failed";
            self->queue_.async([self, text] { self->end(closedWith(text)); });
        } else if (state.kind == Kind::cancelled) {
            self->queue_.async([self] { self->end(closedWith("closed")); });
        }
    });
    // The session lives as long as this connection and is only used on its queue.
    session_->setChannelDataSink([this](uint32_t local, SSHByteView data) { return takeData(local, data); });
    // Bulk packets are sealed over the loop's spent buffers, among them the pieces this connection's
    // socket has written; new room would be filled with zeros first, only to be written over.
    session_->transport().setOutboundRoomSource([](std::size_t atLeast) {
        return atLeast <= platform::net::readBufferSize() ? platform::net::takeReadBuffer(atLeast) : Bytes();
    });
    session_->start();
    flush();
    receiveNext();
}

void SSHConnection::receiveNext() {
    if (receiving_ || endReason_) return;
    receiving_ = true;
    std::weak_ptr<SSHConnection> weak = weak_from_this();
    connection_->receive(1, receiveChunk,
                         [weak](std::optional<Bytes> data, std::optional<platform::net::ContentContext>, bool isComplete,
                                std::optional<platform::net::NWError> error) {
                             auto self = weak.lock();
                             if (!self) return;
                             self->queue_.async([self, data = std::move(data), isComplete, error]() mutable {
                                 self->handleReceived(std::move(data), isComplete, error);
                             });
                         });
}

void SSHConnection::handleReceived(std::optional<Bytes> data, bool isComplete,
                                   std::optional<platform::net::NWError> error) {
    receiving_ = false;
    if (endReason_) return;
    // The next read is asked for before this one is opened: the socket's loop serves it while this queue
    // opens the packets, instead of the two waiting on each other for every read.
    if (!isComplete && !error) receiveNext();
    // The read before this one, opened and copied out, goes back to the loop's read buffers.
    if (data && !data->empty()) platform::net::giveReadBuffer(session_->transport().receive(std::move(*data)));
    while (!endReason_) {
        std::optional<SSHClientSession::Event> event;
        try {
            event = session_->nextEvent();
        } catch (const SSHError& e) {
            fail(e);
            break;
        }
        if (!event) break;
        handleEvent(std::move(*event));
    }
    deliverAllHeld();
    flush();
    if (endReason_) return;
    if (!isComplete && !error) {
        receiveNext();
        return;
    }
    const auto stage = session_->transport().stage();
    const bool identified =
        stage != SSHTransport::Stage::notStarted && stage != SSHTransport::Stage::identification;
    const Bytes& preamble = session_->transport().preamble();
    if (identified) {
        end(closedWith("the server closed the connection"));
    } else if (!preamble.empty()) {
        end(SSHError(SSHError::NotSSH{printableFirstLine(preamble)}));
    } else {
        end(SSHError(SSHError::ClosedBeforeIdentification{}));
    }
}

void SSHConnection::handleEvent(SSHClientSession::Event event) {
    if (const auto* established = std::get_if<SSHClientSession::Established>(&event)) {
        log_("SSH connection " + std::to_string(seq_) + ": host key " + established->hostKey.kind.typeName() + " " +
             sshFingerprint(established->hostKey.blob) + " accepted");
    } else if (auto* fetched = std::get_if<SSHClientSession::HostKeyFetched>(&event)) {
        {
            std::lock_guard guard(lock);
            hostKeyFetched = fetched->hostKey;
        }
        if (auto done = std::exchange(handshake_, nullptr)) done(nullptr);
    } else if (auto* message = std::get_if<SSHClientSession::Message>(&event)) {
        if (message->message.is<SSHMessage::RequestSuccess>() || message->message.is<SSHMessage::RequestFailure>()) {
            unansweredKeepalives_ = std::max(unansweredKeepalives_ - 1, 0);
            return;
        }
        SSHChannelTable::Outputs outputs;
        try {
            outputs = table_.handle(std::move(message->message));
        } catch (const SSHError& e) {
            fail(e);
            return;
        }
        apply(std::move(outputs));
    } else if (const auto* disconnected = std::get_if<SSHClientSession::Disconnected>(&event)) {
        end(SSHError(SSHError::Disconnected{disconnected->reason, disconnected->description}));
    } else if (std::holds_alternative<SSHClientSession::Authenticated>(event)) {
        if (auto done = std::exchange(handshake_, nullptr)) done(nullptr);
        scheduleKeepalive();
    }
}

// Channel-table outputs.

void SSHConnection::apply(SSHChannelTable::Outputs outputs) {
    using Output = SSHChannelTable::Output;
    for (auto& output : outputs) {
        if (auto* send = std::get_if<Output::Send>(&output.value)) {
            if (endReason_) continue;
            try {
                session_->send(send->message);
            } catch (const SSHError& e) {
                fail(e);
            }
        } else if (const auto* piece = std::get_if<Output::SendData>(&output.value)) {
            if (endReason_) continue;
            try {
                session_->sendChannelData(piece->remote, piece->data());
            } catch (const SSHError& e) {
                fail(e);
            }
        } else if (const auto* opened = std::get_if<Output::Opened>(&output.value)) {
            if (auto it = openers_.find(opened->local); it != openers_.end()) {
                auto done = std::move(it->second);
                openers_.erase(it);
                done(opened->local, nullptr);
            }
        } else if (const auto* failed = std::get_if<Output::OpenFailed>(&output.value)) {
            endpoints_.erase(failed->local);
            if (auto it = openers_.find(failed->local); it != openers_.end()) {
                auto done = std::move(it->second);
                openers_.erase(it);
                done(std::nullopt, asPointer(failed->error));
            }
        } else if (auto* data = std::get_if<Output::Data>(&output.value)) {
            const uint32_t local = data->local;
            if (endpoints_.contains(local)) {
                if (auto& held = held_[local]; held.empty() && gathering_ != local) {
                    held = std::move(data->bytes);
                } else {
                    hold(local, data->bytes);
                }
            } else {
                const uint64_t count = data->bytes.size();
                // Nobody takes them, yet the server's window must still open again.
                apply(table_.consumed(count, local));
            }
        } else if (const auto* finished = std::get_if<Output::ServerFinished>(&output.value)) {
            deliverHeld(finished->local);
            if (auto it = endpoints_.find(finished->local); it != endpoints_.end()) it->second->finish();
        } else if (const auto* written = std::get_if<Output::Written>(&output.value)) {
            if (auto it = writes_.find(written->token); it != writes_.end()) {
                leaving_.push_back(std::move(it->second));
                writes_.erase(it);
            }
        } else if (const auto* writeFailed = std::get_if<Output::WriteFailed>(&output.value)) {
            if (auto it = writes_.find(writeFailed->token); it != writes_.end()) {
                auto done = std::move(it->second);
                writes_.erase(it);
                done(asPointer(closedWith("the channel has closed")));
            }
        } else if (const auto* ended = std::get_if<Output::Ended>(&output.value)) {
            deliverHeld(ended->local);
            endpoints_.erase(ended->local);
            releaseChannel();
        }
    }
}

bool SSHConnection::takeData(uint32_t local, SSHByteView data) {
    // Data nobody takes goes the Message way, which opens the server's window again.
    if (endReason_ || !endpoints_.contains(local)) return false;
    if (table_.admit(data.size(), local)) hold(local, data);
    return true;
}

void SSHConnection::hold(uint32_t local, SSHByteView data) {
    auto& transport = session_->transport();
    // Bytes of the kept read are gathered where they lie, behind any held bytes of the same channel
    // that came before them (a packet that spanned two reads is opened apart from the read and held):
    // the held bytes are handed over first, then the gathered ones, and neither is copied again.
    if (!gathering_ || gathering_ == local) {
        if (transport.gatherInPlace(data)) {
            gathering_ = local;
            return;
        }
        // Bytes from elsewhere after some were gathered: what was held and gathered leads. `data` is
        // copied first, as taking what was gathered may move the buffer it lies in.
        if (gathering_ == local) {
            const Bytes tail(data.begin(), data.end());
            Bytes gathered = transport.takeGathered();
            gathering_.reset();
            Bytes& held = held_[local];
            if (held.empty()) {
                held = std::move(gathered);
            } else {
                makeRoom(held, gathered.size());
                held.insert(held.end(), gathered.begin(), gathered.end());
            }
            makeRoom(held, tail.size());
            held.insert(held.end(), tail.begin(), tail.end());
            return;
        }
    }
    Bytes& held = held_[local];
    // A first piece gets what it needs, as the rest of the read may be gathered in place; more pieces
    // (another channel gathers) room for the rest of the read.
    if (held.empty()) held.reserve(data.size());
    else makeRoom(held, data.size());
    held.insert(held.end(), data.begin(), data.end());
}

void SSHConnection::makeRoom(Bytes& held, std::size_t count) {
    // The rest of this read can bring no more than the bytes not yet opened: room for them all at once
    // means each packet is copied in once and never again at a growth, and a buffer no larger than a
    // read's worth (a fixed larger size went past the allocator's mapping threshold: every read's
    // buffer was mapped, faulted in page by page and unmapped again).
    const std::size_t needed = held.size() + count;
    if (held.capacity() < needed) held.reserve(needed + session_->transport().unopened());
}

void SSHConnection::deliverHeld(uint32_t local) {
    // What was held leads what was gathered after it.
    if (auto held = held_.find(local); held != held_.end()) {
        Bytes bytes = std::move(held->second);
        held_.erase(held);
        deliverBytes(local, std::move(bytes));
    }
    if (gathering_ == local) {
        gathering_.reset();
        deliverBytes(local, session_->transport().takeGathered());
    }
}

void SSHConnection::deliverBytes(uint32_t local, Bytes bytes) {
    auto it = endpoints_.find(local);
    if (it == endpoints_.end() || bytes.empty()) return;
    const uint64_t count = bytes.size();
    std::weak_ptr<SSHConnection> weak = weak_from_this();
    it->second->deliver(std::move(bytes), [weak, count, local] {
        auto self = weak.lock();
        if (!self) return;
        self->queue_.async([self, count, local] { self->delivered(count, local); });
    });
}

void SSHConnection::deliverAllHeld() {
    if (gathering_) deliverHeld(*gathering_);
    while (!held_.empty()) deliverHeld(held_.begin()->first);
}

void SSHConnection::flush() {
    session_->transport().takeOutbound(outgoing_);
    std::vector<Completion> taken;
    // While a key exchange holds payloads back, the writes in `leaving` are not in these bytes yet.
    if (!session_->transport().holdsPayloads()) taken = std::exchange(leaving_, {});
    if (outgoing_.empty()) {
        for (auto& done : taken) done(nullptr);
        return;
    }
    std::size_t count = 0;
    for (const Bytes& piece : outgoing_) count += piece.size();
    const std::size_t unsent = unsent_ += count;
    std::vector<Completion> early;
    if (unsent <= tuning_.sendAhead) early = std::exchange(taken, {});
    // The pieces go out together in the socket's next write; the last one's completion, which comes
    // once all of them are written, stands for them all.
    const std::size_t last = outgoing_.size() - 1;
    for (std::size_t i = 0; i < last; ++i)
        connection_->send(std::move(outgoing_[i]), platform::net::ContentContext::defaultMessage, true, nullptr);
    std::weak_ptr<SSHConnection> weak = weak_from_this();
    connection_->send(std::move(outgoing_[last]), platform::net::ContentContext::defaultMessage, true,
                      [weak, count, taken = std::move(taken)](std::optional<platform::net::NWError> error) mutable {
                          auto self = weak.lock();
                          if (!self) {
                              const auto reason = asPointer(closedWith(error ? error->readableText() : "closed"));
                              for (auto& done : taken) done(error ? reason : nullptr);
                              return;
                          }
                          self->sendCompleted(count, std::move(taken), error);
                      });
    outgoing_.clear();
    for (auto& done : early) done(nullptr);
}

void SSHConnection::sendCompleted(std::size_t count, std::vector<Completion> completions,
                                  std::optional<platform::net::NWError> error) {
    unsent_ -= count;
    if (!error) {
        for (auto& done : completions) done(nullptr);
        return;
    }
    const SSHError reason = closedWith(error->readableText());
    queue_.async([self = shared_from_this(), reason] { self->end(reason); });
    for (auto& done : completions) done(asPointer(reason));
}

// Writes, finishing and delivery.

void SSHConnection::write(uint32_t channel, Bytes bytes, Completion completion) {
    // From the queue (the bridge's own) the write runs at once: no hop per chunk.
    if (queue_.isCurrent()) return writeOnQueue(channel, std::move(bytes), std::move(completion));
    queue_.async([self = shared_from_this(), channel, bytes = std::move(bytes),
                  completion = std::move(completion)]() mutable {
        self->writeOnQueue(channel, std::move(bytes), std::move(completion));
    });
}

void SSHConnection::writeOnQueue(uint32_t channel, Bytes bytes, Completion completion) {
    if (endReason_) {
        completion(asPointer(*endReason_));
        return;
    }
    const int64_t token = nextToken_++;
    writes_.emplace(token, std::move(completion));
    // Room for every packet the write becomes, so that the outbound bytes do not move as they grow.
    session_->transport().reserveOutbound(bytes.size() + (bytes.size() / 16'384 + 1) * 64);
    apply(table_.write(std::move(bytes), token, channel));
    flush();
}

std::size_t SSHConnection::queuedBytes(std::optional<uint32_t> channel) {
    return queue_.syncOrInline([&] {
        std::size_t total = 0;
        for (const auto& [local, state] : table_.channels()) {
            if (channel && local != *channel) continue;
            for (const auto& write : state.pending) total += write.bytes->size();
            total -= std::min(total, state.pendingOffset);
        }
        return total;
    });
}

void SSHConnection::finishChannel(uint32_t channel) {
    queue_.async([self = shared_from_this(), channel] {
        if (self->endReason_) return;
        self->apply(self->table_.finish(channel, self->environment_.now()));
        self->flush();
    });
}

void SSHConnection::delivered(uint64_t count, uint32_t channel) {
    if (!queue_.isCurrent()) {
        queue_.async([self = shared_from_this(), count, channel] { self->delivered(count, channel); });
        return;
    }
    if (endReason_) return;
    apply(table_.consumed(count, channel));
    flush();
}

// Channel requests.

void SSHConnection::requestChannel(std::shared_ptr<Endpoint> endpoint, std::string host, uint16_t port,
                                   std::shared_ptr<ChannelOpening> opening, ChannelCompletion completion) {
    queue_.async([self = shared_from_this(), endpoint = std::move(endpoint), host = std::move(host), port,
                  opening = std::move(opening), completion = std::move(completion)]() mutable {
        self->requestChannelOnQueue(std::move(endpoint), std::move(host), port, std::move(opening),
                                    std::move(completion));
    });
}

void SSHConnection::requestChannelOnQueue(std::shared_ptr<Endpoint> endpoint, std::string host, uint16_t port,
                                          std::shared_ptr<ChannelOpening> opening, ChannelCompletion completion) {
    if (endReason_) {
        completion(std::nullopt, asPointer(*endReason_));
        return;
    }
    if (!session_->isAuthenticated()) {
        completion(std::nullopt, asPointer(closedWith("the connection is not open")));
        return;
    }
    const uint32_t local = table_.open();
    opening->channel = local;
    opening->reachedTable = true;
    endpoints_[local] = std::move(endpoint);
    openers_[local] = std::move(completion);
    SSHChannelOpen request{SSHChannelOpen::DirectTCPIP{std::move(host), port, "127.0.0.1", 0}, local,
                           tuning_.channels.initialWindow, tuning_.channels.maximumPacket};
    try {
        session_->send(SSHMessage{std::move(request)});
    } catch (const SSHError& e) {
        fail(e);
    }
    flush();
}

void SSHConnection::abandonOpening(std::shared_ptr<ChannelOpening> opening) {
    queue_.async([self = shared_from_this(), opening = std::move(opening)] {
        if (!opening->channel) return;
        const uint32_t local = *opening->channel;
        self->openers_.erase(local);
        self->endpoints_.erase(local);
        // No flush: the close leaves with the connection's next one.
        self->apply(self->table_.abandon(local));
    });
}

// Keepalives.

void SSHConnection::scheduleKeepalive() {
    if (keepalivesRunning_) return;
    keepalivesRunning_ = true;
    std::weak_ptr<SSHConnection> weak = weak_from_this();
    // Each tick arms the next one, holding the connection only weakly.
    struct Ticker {
        static void arm(std::weak_ptr<SSHConnection> weak, platform::runtime::SerialQueue queue, double interval) {
            queue.asyncAfter(platform::runtime::Seconds(interval), [weak, queue, interval] {
                auto self = weak.lock();
                if (!self || self->endReason_) return;
                self->keepaliveTick();
                if (!self->endReason_) arm(weak, queue, interval);
            });
        }
    };
    const double interval =
        std::isfinite(tuning_.keepaliveInterval) && tuning_.keepaliveInterval > 0 ? tuning_.keepaliveInterval : 30;
    Ticker::arm(weak, queue_, interval);
}

void SSHConnection::keepaliveTick() {
    if (endReason_) return;
    if (!table_.channels().empty()) {
        if (unansweredKeepalives_ >= tuning_.missedKeepalives) {
            session_->disconnect(SSHDisconnectReason{SSHDisconnectReason::byApplication}, "");
            end(closedWith("the server answered none of " + std::to_string(unansweredKeepalives_) + " keepalives"));
            return;
        }
        ++unansweredKeepalives_;
        try {
            session_->send(SSHMessage{SSHMessage::GlobalRequest{"keepalive@openssh.com", true, {}}});
        } catch (const SSHError& e) {
            fail(e);
            return;
        }
    }
    try {
        session_->transport().rekeyIfDue();
    } catch (const SSHError& e) {
        fail(e);
        return;
    }
    apply(table_.sweep(environment_.now()));
    flush();
}

// Ending.

void SSHConnection::fail(const SSHError& error) {
    if (endReason_) return;
    session_->disconnect(error.disconnectReason(), "");
    end(error);
}

void SSHConnection::end(const SSHError& reason) {
    if (endReason_) return;
    endReason_ = reason;
    const auto failure = asPointer(reason);
    if (auto done = std::exchange(handshake_, nullptr)) done(failure);
    for (auto& [local, done] : std::exchange(openers_, {})) done(std::nullopt, failure);
    for (auto& [local, endpoint] : std::exchange(endpoints_, {})) endpoint->abort(failure);
    table_.closeAll();  // every write completion fails below with the reason instead
    for (auto& [token, done] : std::exchange(writes_, {})) done(failure);
    for (auto& done : std::exchange(leaving_, {})) done(failure);
    Bytes last = session_->transport().takeOutbound();
    if (!last.empty()) {
        auto connection = connection_;
        connection_->send(std::move(last), platform::net::ContentContext::defaultMessage, true,
                          [connection](std::optional<platform::net::NWError>) { connection->cancel(); });
    } else {
        connection_->cancel();
    }
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard guard(lock);
        closedUnderLock = true;
        channelsInUse = 0;
        handlers = std::exchange(endHandlers, {});
    }
    log_("SSH connection " + std::to_string(seq_) + " ended: " + reason.plainText());
    for (auto& handler : handlers) handler();
}

void SSHConnection::close() { scheduleClose(); }

void SSHConnection::scheduleClose() {
    queue_.async([self = shared_from_this()] { self->closeOnQueue(); });
}

void SSHConnection::closeOnQueue() {
    if (endReason_) return;
    session_->disconnect(SSHDisconnectReason{SSHDisconnectReason::byApplication}, "");
    end(closedWith("closed by Muvelo"));
}

} // namespace muvelo

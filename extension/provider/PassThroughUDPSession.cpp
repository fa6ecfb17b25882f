/*
 * Relays one app's UDP flow with two kinds of loop: one reads the app's datagrams and sends each
 * through its destination's socket, and one per socket writes replies back to the flow. The flow's
 * open and read callbacks hold the session alive, while the sockets' receive callbacks hold it
 * weakly. A mutex guards the ended mark and the socket map, and is released before a socket is
 * started, used or cancelled. A failed open or read, or the app closing the flow, leads to `end`.
 */
#include "extension/provider/PassThroughUDPSession.h"

#include "platform/net/Connection.h"
#include "platform/net/Endpoint.h"
#include "platform/net/Parameters.h"

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <vector>

namespace muvelo {

namespace pp = platform::provider;

namespace {

// Accepts only a whole decimal number from 1 to 65535: "53" passes, while "", "0", "53x" and
// "65536" give none.
std::optional<std::uint16_t> passThroughPort(const std::string& text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

} // namespace

PassThroughUDPSession::PassThroughUDPSession(Options options) : options_(std::move(options)) {}

PassThroughUDPSession::~PassThroughUDPSession() = default;

bool PassThroughUDPSession::hasEnded() const {
    // The mutex isn't recursive, so code already holding it reads `ended_` directly, as relay and
    // end do.
    std::lock_guard lock(stateLock_);
    return ended_;
}

std::size_t PassThroughUDPSession::peerCount() const {
    std::lock_guard lock(stateLock_);
    return peers_.size();
}

void PassThroughUDPSession::run() {
    // The session must already be owned by a shared_ptr; shared_from_this throws otherwise.
    auto self = shared_from_this();
    options_.flow->open(std::nullopt, [self](std::optional<pp::ProviderError> error) {
        if (error) {
            self->end("the flow could not be opened: " + error->description());
            return;
        }
        self->readNext();
    });
}

void PassThroughUDPSession::readNext() {
    if (hasEnded()) return;
    auto self = shared_from_this();
    options_.flow->readDatagrams([self](std::optional<std::vector<Bytes>> datagrams,
                                        std::optional<std::vector<pp::HostEndpoint>> destinations,
                                        std::optional<pp::ProviderError> error) {
        if (error) {
            self->end("reading the flow failed: " + error->description());
            return;
        }
        if (!datagrams || !destinations) {
            self->end("the app closed the flow");
            return;
        }
        // Pairs by position; if the lists differ in length, the surplus has no partner and is
        // dropped.
        const std::size_t count = std::min(datagrams->size(), destinations->size());
        for (std::size_t i = 0; i < count; ++i) self->relay(std::move((*datagrams)[i]), (*destinations)[i]);
        self->readNext();
    });
}

void PassThroughUDPSession::relay(Bytes datagram, const pp::HostEndpoint& destination) {
    const auto port = passThroughPort(destination.port);
    // A datagram that can't be addressed or is too large is dropped alone; the session goes on.
    if (!port || destination.hostname.empty() || datagram.size() > maxDatagram) return;
    std::shared_ptr<platform::net::Connection> peer;
    bool fresh = false;
    {
        // Checking `ended_` and adding the socket under one lock means `end` finds every socket in
        // the map and none is added after it.
        std::lock_guard lock(stateLock_);
        if (ended_) return;
        const auto key = std::make_pair(destination.hostname, destination.port);
        auto it = peers_.find(key);
        if (it != peers_.end()) {
            peer = it->second;
        } else {
            // Sockets leave the map only when the session ends, so with 64 in it a new destination
            // stays refused while the known ones go on.
            if (peers_.size() >= maxPeers) return;
            peer = platform::net::Connection::make(platform::net::Endpoint::hostPort(destination.hostname, *port),
                                                   platform::net::Parameters::udp());
            peers_.emplace(key, peer);
            fresh = true;
        }
    }
    // Only the call that made the socket starts it and its reply loop, so each destination has one
    // loop.
    if (fresh) {
        peer->start(platform::net::Queue("com.ravik.Muvelo.MuveloCore.pass-through-udp"));
        receiveFrom(peer, destination);
    }
    peer->send(std::move(datagram), platform::net::ContentContext::defaultMessage, true,
               [](std::optional<platform::net::NWError>) {});
}

void PassThroughUDPSession::receiveFrom(std::shared_ptr<platform::net::Connection> peer, pp::HostEndpoint source) {
    std::weak_ptr<PassThroughUDPSession> weak = weak_from_this();
    peer->receive(1, maxDatagram,
                  [weak, peer, source](std::optional<Bytes> data, std::optional<platform::net::ContentContext>, bool,
                                       std::optional<platform::net::NWError> error) {
                      auto self = weak.lock();
                      if (!self || self->hasEnded() || error) return;
                      // An empty reply is not passed on, but reading continues.
                      if (data && !data->empty()) {
                          self->options_.flow->writeDatagrams({std::move(*data)}, {source},
                                                              [](std::optional<pp::ProviderError>) {});
                      }
                      self->receiveFrom(peer, source);
                  });
}

void PassThroughUDPSession::end(const std::string& detail) {
    std::map<std::pair<std::string, std::string>, std::shared_ptr<platform::net::Connection>> peers;
    {
        std::lock_guard lock(stateLock_);
        if (ended_) return;
        ended_ = true;
        // Taken out under the lock and cancelled outside it, so a callback that asks hasEnded
        // can't deadlock. A second caller has already returned at `ended_`, which keeps onEnded to
        // one run.
        peers.swap(peers_);
    }
    for (auto& [key, peer] : peers) peer->cancel();
    const auto aborted = pp::ProviderError::posix(ECONNABORTED);
    options_.flow->closeRead(aborted);
    options_.flow->closeWrite(aborted);
    if (options_.onEnded) options_.onEnded(detail);
}

} // namespace muvelo

/*
 * Acts as a TUIC server on top of the QUIC test server's callbacks. One-way streams are collected
 * to their end and run as commands, client-opened two-way streams begin with a connect header and
 * are then relayed, and datagrams carry UDP packets or heartbeats. Authentication gates the
 * relaying: connect streams and a few datagrams that come earlier are held, and the authenticate
 * command replays them. State is kept by connection serial and touched by the callbacks without a
 * lock; the lock covers just the counters that tests read. The public class at the end passes each
 * call on to Core.
 */
#include "tests/support/TUICTestServer.h"

#include "tests/support/QuicTestTargets.h"

namespace muvelo::test {

class TUICTestServer::Core final : public QuicTestApplication {
public:
    explicit Core(TUICTestServerConfig config = {}) : config_(std::move(config)) {}
    // Must come before a client reaches a real TCP or UDP target, because starting to read from
    // one dereferences this pointer. The built-in hosts do not need it.
    void attach(QuicTestServer& server) { server_ = &server; }

    // Returns a copy made under the lock, so a test can look at it while the server goes on
    // counting.
    Seen seen() {
        std::lock_guard guard(lock_);
        return seen_;
    }

private:
    // A stream waits until it has both authentication and a whole connect header. Closed is for a
    // stream that was reset; bytes still arriving for it are ignored.
    enum class Mode { waiting, tcp, echo, discard, source, closed };
    struct Endpoint {
        std::string host;
        uint16_t port = 0;
    };
    struct Packet {
        uint16_t association = 0, id = 0;
        uint8_t count = 0, index = 0;
        // Empty when the packet carries the "no address" type, as fragments after the first do.
        std::optional<Endpoint> endpoint;
        Bytes payload;
    };
    struct Stream {
        // Used only while the stream waits; relayed bytes do not pass through it.
        Bytes buffer;
        // Remembered, because the client may end the stream before it can be started.
        bool fin = false;
        Mode mode = Mode::waiting;
        std::unique_ptr<QuicTestTarget> target;
        uint64_t counted = 0;
        uint64_t sourceLeft = 0;
    };
    struct Joining {
        // One slot for each fragment, so they may arrive in any order; an empty slot is one still
        // to come.
        std::vector<std::optional<Packet>> pieces;
        std::size_t received = 0;
    };
    struct Association {
        std::unique_ptr<QuicTestTarget> socket;
        // How the latest packet from the client came; answers go back the same way.
        bool overStreams = false;
        std::map<uint16_t, Joining> joining;
    };
    struct Connection {
        bool authenticated = false;
        std::map<int64_t, Stream> streams;
        std::map<int64_t, Bytes> oneWay;
        std::map<uint16_t, Association> associations;
        // Numbers the answers of all associations on the connection, wrapping from 65535 to 0.
        uint16_t nextPacket = 0;
        // Datagrams that came before the authentication, which travels on a stream and may be overtaken;
        // a few are held until it comes.
        std::vector<Packet> early;
    };

    static uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

    // An address and its port from `p`; none when cut short. `used` is what it took.
    static std::optional<Endpoint> readAddress(const uint8_t* p, std::size_t n, std::size_t& used) {
        if (n < 1) return std::nullopt;
        char text[INET6_ADDRSTRLEN] = {};
        std::string host;
        std::size_t at = 1;
        switch (p[0]) {
        case 0x00:
            // A name has its length in front. For "example.com" that is 2 + 11 = 13 bytes before
            // the port and 15 used in all.
            if (n < 2 || n < 2u + p[1]) return std::nullopt;
            host.assign(reinterpret_cast<const char*>(p + 2), p[1]);
            at = 2u + p[1];
            break;
        case 0x01:
            if (n < 5) return std::nullopt;
            ::inet_ntop(AF_INET, p + 1, text, sizeof text);
            host = text;
            at = 5;
            break;
        case 0x02:
            if (n < 17) return std::nullopt;
            ::inet_ntop(AF_INET6, p + 1, text, sizeof text);
            host = text;
            at = 17;
            break;
        default: return std::nullopt;
        }
        if (n < at + 2) return std::nullopt;
        used = at + 2;
        return Endpoint{host, u16(p + at)};
    }

    static std::optional<Packet> readPacket(const uint8_t* p, std::size_t n) {
        // Ten header bytes and at least the address type make 11.
        if (n < 11 || p[0] != 5 || p[1] != 2) return std::nullopt;
        Packet packet{u16(p + 2), u16(p + 4), p[6], p[7], std::nullopt, {}};
        const std::size_t size = u16(p + 8);
        std::size_t at = 10;
        if (p[at] == 0xFF) {
            at += 1;
        } else {
            std::size_t used = 0;
            packet.endpoint = readAddress(p + at, n - at, used);
            if (!packet.endpoint) return std::nullopt;
            at += used;
        }
        // The subtraction cannot wrap, since the address took no more than was left. The count and
        // index checks let relayPacket use the index on a list of that size. Bytes past the stated
        // size are ignored.
        if (n - at < size || packet.count == 0 || packet.index >= packet.count) return std::nullopt;
        packet.payload.assign(p + at, p + at + size);
        return packet;
    }

    static Bytes packetBytes(uint16_t association, uint16_t id, uint8_t count, uint8_t index, const Endpoint* source,
                             const uint8_t* payload, std::size_t size) {
        Bytes out{5, 2, static_cast<uint8_t>(association >> 8), static_cast<uint8_t>(association), static_cast<uint8_t>(id >> 8),
                  static_cast<uint8_t>(id), count, index, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
        if (source) {
            in_addr v4{};
            ::inet_pton(AF_INET, source->host.c_str(), &v4);
            out.push_back(0x01);
            const auto* b = reinterpret_cast<const uint8_t*>(&v4);
            out.insert(out.end(), b, b + 4);
            out.push_back(static_cast<uint8_t>(source->port >> 8));
            out.push_back(static_cast<uint8_t>(source->port));
        } else {
            out.push_back(0xFF);
        }
        out.insert(out.end(), payload, payload + size);
        return out;
    }

    void answerUDP(QuicTestLink& link, Connection& connection, uint16_t id, const Endpoint& source, const Bytes& payload) {
        auto found = connection.associations.find(id);
        // The association may have been dissociated while the answer was on its way; it is then
        // dropped.
        if (found == connection.associations.end()) return;
        const uint16_t packet = connection.nextPacket++;
        const std::size_t first = config_.datagramRoom - 17;  // the header and an IPv4 source
        // Only datagrams are limited in size, so an answer over a stream is sent whole.
        if (found->second.overStreams || payload.size() <= first) {
            Bytes whole = packetBytes(id, packet, 1, 0, &source, payload.data(), payload.size());
            if (found->second.overStreams) link.openOneWay(std::move(whole));
            else link.sendDatagram(std::move(whole));
            return;
        }
        // Later fragments carry one byte for "no address" in place of the seven of an IPv4 source,
        // which leaves 6 more bytes for payload.
        const std::size_t later = config_.datagramRoom - 11;
        // Rounds up. With room for 1200, the first fragment takes 1183 and later ones 1189, so
        // 3000 bytes give 1 + (1817 + 1188) / 1189 = 3 fragments of 1183, 1189 and 628.
        const std::size_t count = 1 + (payload.size() - first + later - 1) / later;
        std::size_t at = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t size = std::min(i == 0 ? first : later, payload.size() - at);
            link.sendDatagram(packetBytes(id, packet, static_cast<uint8_t>(count), static_cast<uint8_t>(i), i == 0 ? &source : nullptr,
                                          payload.data() + at, size));
            at += size;
        }
    }

    void relayPacket(QuicTestLink& link, Connection& connection, Packet packet, bool overStream) {
        // The first packet with a new id creates the association; the client sends no separate
        // command for it.
        Association& association = connection.associations[packet.association];
        association.overStreams = overStream;
        if (packet.count > 1) {
            // At most 16 packets are joined at a time, so fragments that never complete cannot
            // pile up. The one with the lowest packet id makes room.
            if (!association.joining.count(packet.id) && association.joining.size() >= 16)
                association.joining.erase(association.joining.begin());
            Joining& whole = association.joining[packet.id];
            // Sizes a new entry, and starts over when a packet id comes back with another fragment
            // count.
            if (whole.pieces.size() != packet.count) whole = Joining{std::vector<std::optional<Packet>>(packet.count), 0};
            // A repeated fragment must not raise the received count, or the packet would seem
            // whole with a slot still empty.
            if (whole.pieces[packet.index]) return;
            const uint8_t index = packet.index;
            whole.pieces[index] = std::move(packet);
            if (++whole.received < whole.pieces.size()) return;
            // Fragment 0 is the base because the destination travels with it; the other payloads
            // are added in index order.
            Packet joined = std::move(*whole.pieces[0]);
            for (std::size_t i = 1; i < whole.pieces.size(); ++i)
                joined.payload.insert(joined.payload.end(), whole.pieces[i]->payload.begin(), whole.pieces[i]->payload.end());
            // Erased only now, because whole refers into this map.
            association.joining.erase(joined.id);
            packet = std::move(joined);
            std::lock_guard guard(lock_);
            ++seen_.joinedPackets;
        }
        if (!packet.endpoint) return;
        // One socket serves the whole association, whatever the destination, so answers from any
        // peer return under the same id.
        if (!association.socket) {
            association.socket = QuicTestTarget::udp();
            if (!association.socket) return;
            const uint16_t id = packet.association;
            auto onData = [this, id](QuicTestLink& l, Bytes bytes, std::string host, uint16_t port) {
                // Looked up again by serial, as the connection may have closed by the time data
                // arrives.
                auto c = connections_.find(l.serial());
                if (c != connections_.end()) answerUDP(l, c->second, id, Endpoint{host, port}, bytes);
            };
            association.socket->read(*server_.load(), link.serial(), std::move(onData));
        }
        association.socket->sendTo(packet.endpoint->host, packet.endpoint->port, packet.payload.data(), packet.payload.size());
    }

    void command(QuicTestLink& link, Connection& connection, const Bytes& b) {
        if (b.size() < 2 || b[0] != 5) return;
        switch (b[1]) {
        case 0x00: {
            // Two command bytes, 16 of user id and 32 of token.
            if (b.size() != 50) return;
            const Bytes user(b.begin() + 2, b.begin() + 18), token(b.begin() + 18, b.end());
            const Bytes password(config_.password.begin(), config_.password.end());
            // The token is keying material exported from this TLS session with the user id and
            // password, so both ends can compute it and the password itself is not sent.
            const bool accepted = user == uuidBytes(config_.userID) && link.exporter(user, password, 32) == token;
            {
                std::lock_guard guard(lock_);
                ++(accepted ? seen_.authenticated : seen_.rejected);
            }
            if (!accepted) return link.close(0);
            // Set before the replay, because startTCP does nothing without it.
            connection.authenticated = true;
            for (auto& [id, stream] : connection.streams) startTCP(link, connection, id, stream);
            // The list is taken out first, leaving it empty. These packets came as datagrams, so
            // their answers go out as datagrams.
            for (auto& packet : std::exchange(connection.early, {})) relayPacket(link, connection, std::move(packet), false);
            return;
        }
        case 0x02:
            // Unlike early datagrams, a packet on a stream that comes before the authentication is
            // not held.
            if (!connection.authenticated) return;
            if (auto packet = readPacket(b.data(), b.size())) {
                {
                    std::lock_guard guard(lock_);
                    ++seen_.streamPackets;
                }
                relayPacket(link, connection, std::move(*packet), true);
            }
            return;
        case 0x03:
            if (b.size() != 4) return;
            {
                std::lock_guard guard(lock_);
                seen_.dissociated.push_back(u16(b.data() + 2));
            }
            // Closes off the id: its socket and half-joined packets go with it. An unknown id
            // changes nothing here, though it is still recorded.
            connection.associations.erase(u16(b.data() + 2));
            return;
        default: return;
        }
    }

    void startTCP(QuicTestLink& link, Connection& connection, int64_t id, Stream& stream) {
        // Tried on each arrival of data and once more after authentication, so it returns quietly
        // until all is there and leaves streams already started alone.
        if (!connection.authenticated || stream.mode != Mode::waiting) return;
        if (stream.buffer.size() < 3) return;
        if (stream.buffer[0] != 5 || stream.buffer[1] != 1) {
            stream.mode = Mode::closed;
            return link.resetStream(id, 0x101);
        }
        std::size_t used = 0;
        auto target = readAddress(stream.buffer.data() + 2, stream.buffer.size() - 2, used);
        // With the header cut short the buffer stays as it is, and the next data has it read again
        // from the start.
        if (!target) return;
        {
            std::lock_guard guard(lock_);
            seen_.connects.push_back(target->host + ":" + std::to_string(target->port));
        }
        // Bytes behind the header already belong to the application. An IPv4 header takes 2 + 7 =
        // 9, so a buffer of 20 leaves 11 to relay.
        Bytes rest(stream.buffer.begin() + static_cast<std::ptrdiff_t>(2 + used), stream.buffer.end());
        stream.buffer.clear();
        // Names under .invalid are reserved and never resolve, so these built-in services cannot
        // hide a real host.
        if (target->host == "echo.invalid") stream.mode = Mode::echo;
        else if (target->host == "discard.invalid") stream.mode = Mode::discard;
        else if (target->host == "source.invalid") {
            stream.mode = Mode::source;
            // Nothing is written here; flushed produces the bytes as the link has room.
            stream.sourceLeft = config_.sourceBytes;
        } else {
            stream.target = QuicTestTarget::tcp(target->host, target->port);
            if (!stream.target) {
                stream.mode = Mode::closed;
                return link.resetStream(id, 0x102);
            }
            stream.mode = Mode::tcp;
            // The callbacks hold the stream's id and not a reference, since the Stream is erased
            // when the stream closes.
            auto onData = [id](QuicTestLink& l, Bytes bytes, std::string, uint16_t) { l.write(id, std::move(bytes), false); };
            // A reset of the target is passed on as a reset, and an orderly end as the end of the
            // stream, so the client can tell them apart.
            auto onEnd = [id](QuicTestLink& l, bool reset) { reset ? l.resetStream(id, 0x10c) : l.write(id, {}, true); };
            stream.target->read(*server_.load(), link.serial(), std::move(onData), std::move(onEnd));
        }
        // The held bytes go first and the end after them. streamData returned before relaying
        // either while the stream was waiting.
        if (!rest.empty()) relay(link, id, stream, rest.data(), rest.size());
        if (stream.fin) finished(link, id, stream);
    }

    void relay(QuicTestLink& link, int64_t id, Stream& stream, const uint8_t* p, std::size_t n) {
        switch (stream.mode) {
        case Mode::tcp: stream.target->send(p, n); return;
        case Mode::echo: return link.write(id, Bytes(p, p + n), false);
        case Mode::discard: stream.counted += n; return;
        default: return;
        }
    }

    void finished(QuicTestLink& link, int64_t id, Stream& stream) {
        switch (stream.mode) {
        case Mode::tcp: stream.target->shutdownWrite(); return;
        case Mode::echo: return link.write(id, {}, true);
        case Mode::discard: {
            // The answer is the total in decimal text, sent once the client has ended its side:
            // after 5000 bytes it is "5000".
            const std::string count = std::to_string(stream.counted);
            return link.write(id, Bytes(count.begin(), count.end()), true);
        }
        // A source stream is ended by flushed with its last bytes, not by the client's end.
        default: return;
        }
    }

public:
    void streamData(QuicTestLink& link, int64_t id, const uint8_t* p, std::size_t n, bool fin) override {
        Connection& connection = connections_[link.serial()];
        Stream& stream = connection.streams[id];
        // Reported as consumed at once, even when the bytes are only buffered for a stream that
        // still waits.
        link.consumed(id, n);
        stream.fin = stream.fin || fin;
        if (stream.mode == Mode::waiting) {
            stream.buffer.insert(stream.buffer.end(), p, p + n);
            return startTCP(link, connection, id, stream);
        }
        relay(link, id, stream, p, n);
        if (fin) finished(link, id, stream);
    }

    void oneWayData(QuicTestLink& link, int64_t id, const uint8_t* p, std::size_t n, bool fin) override {
        Connection& connection = connections_[link.serial()];
        Bytes& bytes = connection.oneWay[id];
        bytes.insert(bytes.end(), p, p + n);
        // Commands are parsed only when the stream has ended, since the length checks in command
        // apply to the whole message.
        if (!fin) return;
        const Bytes whole = std::move(bytes);
        connection.oneWay.erase(id);
        command(link, connection, whole);
    }

    void streamClosed(QuicTestLink& link, int64_t id) override {
        // The low two bits of a QUIC stream id give its kind; 3 is one-way and opened by the
        // server, as with ids 3, 7 and 11. Here those carry UDP answers.
        if ((id & 0x3) == 0x3) {
            std::lock_guard guard(lock_);
            ++seen_.serverStreamsClosed;
        }
        auto connection = connections_.find(link.serial());
        if (connection != connections_.end()) connection->second.streams.erase(id);
    }

    void datagram(QuicTestLink& link, const uint8_t* p, std::size_t n) override {
        auto found = connections_.find(link.serial());
        if (found == connections_.end() || n < 2 || p[0] != 5) return;
        if (p[1] == 0x04) {
            std::lock_guard guard(lock_);
            ++seen_.heartbeats;
            return;
        }
        auto packet = readPacket(p, n);
        if (!packet) return;
        if (!found->second.authenticated) {
            // Beyond 16 held packets the rest are dropped, which UDP allows.
            if (found->second.early.size() < 16) found->second.early.push_back(std::move(*packet));
            return;
        }
        relayPacket(link, found->second, std::move(*packet), false);
    }

    void connectionClosed(QuicTestLink& link) override { connections_.erase(link.serial()); }

    void flushed(QuicTestLink& link) override {
        auto connection = connections_.find(link.serial());
        if (connection == connections_.end()) return;
        constexpr uint64_t chunk = 64 * 1024;
        for (auto& [id, stream] : connection->second.streams) {
            if (stream.mode != Mode::source || stream.sourceLeft == 0) continue;
            // Keeps up to about 256 KiB queued and stops; a later flush tops it up. A source of
            // 150000 bytes is written as 65536, 65536 and 18928, the last with the end of the
            // stream.
            while (stream.sourceLeft > 0 && link.unsent(id) < 4 * chunk) {
                const uint64_t n = std::min(chunk, stream.sourceLeft);
                stream.sourceLeft -= n;
                link.write(id, Bytes(static_cast<std::size_t>(n), 0), stream.sourceLeft == 0);
            }
        }
    }

private:
    TUICTestServerConfig config_;
    // Set by the test after the server thread started, read by that thread.
    std::atomic<QuicTestServer*> server_{nullptr};
    std::map<uint64_t, Connection> connections_;
    // Guards seen_ alone, and is held only for the counting, not while relaying.
    std::mutex lock_;
    Seen seen_;
};

TUICTestServer::TUICTestServer(TUICTestServerConfig config) : core_(std::make_unique<Core>(std::move(config))) {}
// Defined here, where Core is complete, because unique_ptr needs the full type to delete it.
TUICTestServer::~TUICTestServer() = default;
void TUICTestServer::attach(QuicTestServer& server) { core_->attach(server); }
TUICTestServer::Seen TUICTestServer::seen() { return core_->seen(); }
void TUICTestServer::streamData(QuicTestLink& link, int64_t id, const uint8_t* p, std::size_t n, bool fin) {
    core_->streamData(link, id, p, n, fin);
}
void TUICTestServer::oneWayData(QuicTestLink& link, int64_t id, const uint8_t* p, std::size_t n, bool fin) {
    core_->oneWayData(link, id, p, n, fin);
}
void TUICTestServer::streamClosed(QuicTestLink& link, int64_t id) { core_->streamClosed(link, id); }
void TUICTestServer::datagram(QuicTestLink& link, const uint8_t* p, std::size_t n) { core_->datagram(link, p, n); }
void TUICTestServer::connectionClosed(QuicTestLink& link) { core_->connectionClosed(link); }
void TUICTestServer::flushed(QuicTestLink& link) { core_->flushed(link); }

}  // namespace muvelo::test

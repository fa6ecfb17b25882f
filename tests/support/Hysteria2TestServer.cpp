#include "tests/support/Hysteria2TestServer.h"

namespace muvelo::test {

class Hysteria2TestServer::Core final : public QuicTestApplication {
public:
    using Fields = HTTP3TestProxy::Fields;

    explicit Core(Hysteria2TestServerConfig config = {}) : config_(std::move(config)) {}
    void attach(QuicTestServer& server) { server_ = &server; }
    // The next `count` TCP requests close their connection instead of being answered.
    void closeOnTCPRequests(int count) { closings_ = count; }

    std::vector<Fields> authRequests() {
        std::lock_guard guard(lock_);
        return authRequests_;
    }
    // The address of every TCP request, in order.
    std::vector<std::string> tcpAddresses() {
        std::lock_guard guard(lock_);
        return tcpAddresses_;
    }
    // UDP messages that came in two or more fragments and were joined.
    int joinedMessages() {
        std::lock_guard guard(lock_);
        return joined_;
    }

private:
    enum class Mode { waiting, tcp, echo, discard, source, closed };
    struct Stream {
        Bytes buffer;
        Mode mode = Mode::waiting;
        std::unique_ptr<QuicTestTarget> target;
        uint64_t counted = 0;
        uint64_t sourceLeft = 0;
    };
    struct Joining {
        std::vector<std::optional<Bytes>> pieces;
        std::size_t received = 0;
    };
    struct Session {
        std::unique_ptr<QuicTestTarget> socket;
        std::map<uint16_t, Joining> joining;
    };
    struct Connection {
        bool authenticated = false;
        std::map<int64_t, Stream> streams;
        std::map<uint32_t, Session> sessions;
        uint16_t nextPacket = 0;
    };

    static std::optional<std::pair<std::string, uint16_t>> splitAddress(const std::string& address) {
        const auto colon = address.rfind(':');
        if (colon == std::string::npos || colon + 1 == address.size()) return std::nullopt;
        std::string host = address.substr(0, colon);
        if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
        return std::make_pair(host, static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    }

    void authenticate(QuicTestLink& link, Connection& connection, int64_t id, const Bytes& block) {
        const std::optional<Fields> fields = h3wire::decodeHead(block);
        if (!fields) return link.write(id, h3wire::statusHead(400), true);
        {
            std::lock_guard guard(lock_);
            authRequests_.push_back(*fields);
        }
        const bool accepted = h3wire::field(*fields, ":method") == "POST" &&
                              h3wire::field(*fields, ":path") == "/auth" &&
                              h3wire::field(*fields, "hysteria-auth") == config_.password;
        if (!accepted) return link.write(id, h3wire::statusHead(404), true);
        if (config_.authJunk > 0) {
            for (std::size_t sent = 0; sent < config_.authJunk; sent += 1000)
                link.write(id, h3wire::frame(0x00, Bytes(1000, 0x6a)), false);
            return;
        }
        connection.authenticated = true;
        Fields answer{{":status", "233"}, {"hysteria-udp", config_.relaysUDP ? "true" : "false"}};
        if (!config_.receiveRate.empty()) answer.emplace_back("hysteria-cc-rx", config_.receiveRate);
        link.write(id, h3wire::headFrame(answer), true);
    }

    // The request at the buffer's head once it is whole: its address, and how many bytes it took.
    static std::optional<std::pair<std::string, std::size_t>> tcpRequest(const Bytes& b, bool& malformed) {
        std::size_t at = 0;
        auto next = [&]() -> std::optional<uint64_t> {
            auto v = h3wire::getVarint(b.data() + at, b.size() - at);
            if (!v) return std::nullopt;
            at += v->second;
            return v->first;
        };
        auto type = next();
        if (!type) return std::nullopt;
        if (*type != 0x401) {
            malformed = true;
            return std::nullopt;
        }
        auto length = next();
        if (!length || b.size() - at < *length) return std::nullopt;
        std::string address(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + *length));
        at += *length;
        auto padding = next();
        if (!padding || b.size() - at < *padding) return std::nullopt;
        return std::make_pair(std::move(address), at + *padding);
    }

    static Bytes tcpResponse(uint8_t status, const std::string& message) {
        Bytes out{status};
        h3wire::putVarint(out, message.size());
        out.insert(out.end(), message.begin(), message.end());
        const std::string padding(20, 'p');
        h3wire::putVarint(out, padding.size());
        out.insert(out.end(), padding.begin(), padding.end());
        return out;
    }

    void startTCP(QuicTestLink& link, Connection& connection, int64_t id, Stream& stream) {
        bool malformed = false;
        auto request = tcpRequest(stream.buffer, malformed);
        if (malformed || (!request && stream.buffer.size() > 8192) || (request && !connection.authenticated)) {
            stream.mode = Mode::closed;
            return link.resetStream(id, 0x101);
        }
        if (!request) return;
        {
            std::lock_guard guard(lock_);
            tcpAddresses_.push_back(request->first);
        }
        if (closings_ > 0) {
            --closings_;
            stream.mode = Mode::closed;
            return link.close(0x100);
        }
        Bytes rest(stream.buffer.begin() + static_cast<std::ptrdiff_t>(request->second), stream.buffer.end());
        stream.buffer.clear();
        auto target = splitAddress(request->first);
        if (!target) {
            stream.mode = Mode::closed;
            return link.write(id, tcpResponse(1, "a bad address"), true);
        }
        if (target->first == "echo.invalid") stream.mode = Mode::echo;
        else if (target->first == "discard.invalid") stream.mode = Mode::discard;
        else if (target->first == "source.invalid") {
            stream.mode = Mode::source;
            stream.sourceLeft = config_.sourceBytes;
        } else {
            stream.target = QuicTestTarget::tcp(target->first, target->second);
            if (!stream.target) {
                stream.mode = Mode::closed;
                return link.write(id, tcpResponse(1, "connection refused"), true);
            }
            stream.mode = Mode::tcp;
            auto onData = [id](QuicTestLink& l, Bytes bytes, std::string, uint16_t) { l.write(id, std::move(bytes), false); };
            auto onEnd = [id](QuicTestLink& l, bool reset) { reset ? l.resetStream(id, 0x10c) : l.write(id, {}, true); };
            stream.target->read(*server_.load(), link.serial(), std::move(onData), std::move(onEnd));
        }
        link.write(id, tcpResponse(0, ""), false);
        if (!rest.empty()) relay(link, id, stream, rest.data(), rest.size());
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
            const std::string count = std::to_string(stream.counted);
            return link.write(id, Bytes(count.begin(), count.end()), true);
        }
        default: return;
        }
    }

    // A message for the client, cut into fragments of at most `datagramRoom` bytes when it does not fit.
    void sendMessage(QuicTestLink& link, Connection& connection, uint32_t session, const std::string& address,
                     const Bytes& payload) {
        const std::size_t header = udpMessage(session, 0, 0, 1, address, nullptr, 0).size();
        if (header + payload.size() <= config_.datagramRoom)
            return link.sendDatagram(udpMessage(session, 0, 0, 1, address, payload.data(), payload.size()));
        const std::size_t room = config_.datagramRoom - header;
        const std::size_t count = (payload.size() + room - 1) / room;
        const uint16_t packet = ++connection.nextPacket;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t from = i * room;
            const std::size_t size = std::min(room, payload.size() - from);
            link.sendDatagram(udpMessage(session, packet, static_cast<uint8_t>(i), static_cast<uint8_t>(count), address,
                                         payload.data() + from, size));
        }
    }

    void relayDatagram(QuicTestLink& link, Connection& connection, uint32_t id, const std::string& address, Bytes payload) {
        auto target = splitAddress(address);
        if (!target) return;
        Session& session = connection.sessions[id];
        if (!session.socket) {
            session.socket = QuicTestTarget::udp();
            if (!session.socket) return;
            auto onData = [this, id](QuicTestLink& l, Bytes bytes, std::string host, uint16_t port) {
                auto c = connections_.find(l.serial());
                if (c != connections_.end()) sendMessage(l, c->second, id, host + ":" + std::to_string(port), bytes);
            };
            session.socket->read(*server_.load(), link.serial(), std::move(onData));
        }
        session.socket->sendTo(target->first, target->second, payload.data(), payload.size());
    }

public:
    void streamData(QuicTestLink& link, int64_t id, const uint8_t* p, std::size_t n, bool fin) override {
        Connection& connection = connections_[link.serial()];
        Stream& stream = connection.streams[id];
        link.consumed(id, n);
        if (stream.mode == Mode::waiting) {
            stream.buffer.insert(stream.buffer.end(), p, p + n);
            if (!stream.buffer.empty() && stream.buffer[0] == 0x01) {  // a HEADERS frame: the authentication
                auto type = h3wire::getVarint(stream.buffer.data(), stream.buffer.size());
                auto length = h3wire::getVarint(stream.buffer.data() + 1, stream.buffer.size() - 1);
                if (!type || !length || stream.buffer.size() - 1 - length->second < length->first) return;
                const auto start = stream.buffer.begin() + 1 + static_cast<std::ptrdiff_t>(length->second);
                const Bytes block(start, start + static_cast<std::ptrdiff_t>(length->first));
                stream.mode = Mode::closed;
                return authenticate(link, connection, id, block);
            }
            startTCP(link, connection, id, stream);
        } else {
            relay(link, id, stream, p, n);
        }
        if (fin) finished(link, id, stream);
    }

    void streamClosed(QuicTestLink& link, int64_t id) override {
        auto connection = connections_.find(link.serial());
        if (connection != connections_.end()) connection->second.streams.erase(id);
    }

    void datagram(QuicTestLink& link, const uint8_t* p, std::size_t n) override {
        auto found = connections_.find(link.serial());
        if (found == connections_.end() || !found->second.authenticated || !config_.relaysUDP || n < 9) return;
        Connection& connection = found->second;
        const uint32_t session = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        const auto packet = static_cast<uint16_t>((p[4] << 8) | p[5]);
        const uint8_t index = p[6], count = p[7];
        auto length = h3wire::getVarint(p + 8, n - 8);
        if (!length || n - 8 - length->second < length->first) return;
        const std::size_t at = 8 + length->second;
        const std::string address(reinterpret_cast<const char*>(p + at), length->first);
        Bytes payload(p + at + length->first, p + n);
        if (count < 2) return relayDatagram(link, connection, session, address, std::move(payload));
        if (index >= count) return;
        auto& joining = connection.sessions[session].joining;
        if (joining.size() >= 16 && !joining.count(packet)) joining.erase(joining.begin());
        Joining& whole = joining[packet];
        if (whole.pieces.size() != count) whole = Joining{std::vector<std::optional<Bytes>>(count), 0};
        if (whole.pieces[index]) return;
        whole.pieces[index] = std::move(payload);
        if (++whole.received < count) return;
        Bytes joined;
        for (auto& piece : whole.pieces) joined.insert(joined.end(), piece->begin(), piece->end());
        joining.erase(packet);
        {
            std::lock_guard guard(lock_);
            ++joined_;
        }
        relayDatagram(link, connection, session, address, std::move(joined));
    }

    void connectionClosed(QuicTestLink& link) override { connections_.erase(link.serial()); }

    void flushed(QuicTestLink& link) override {
        auto connection = connections_.find(link.serial());
        if (connection == connections_.end()) return;
        constexpr uint64_t chunk = 64 * 1024;
        for (auto& [id, stream] : connection->second.streams) {
            if (stream.mode != Mode::source || stream.sourceLeft == 0) continue;
            while (stream.sourceLeft > 0 && link.unsent(id) < 4 * chunk) {
                const uint64_t n = std::min(chunk, stream.sourceLeft);
                stream.sourceLeft -= n;
                link.write(id, Bytes(static_cast<std::size_t>(n), 0), stream.sourceLeft == 0);
            }
        }
    }

private:
    Hysteria2TestServerConfig config_;
    // Set by the test after the server thread started, read by that thread.
    std::atomic<QuicTestServer*> server_{nullptr};
    std::map<uint64_t, Connection> connections_;
    std::mutex lock_;
    std::vector<Fields> authRequests_;
    std::vector<std::string> tcpAddresses_;
    int joined_ = 0;
    std::atomic<int> closings_{0};
};

Hysteria2TestServer::Hysteria2TestServer(Hysteria2TestServerConfig config)
    : core_(std::make_unique<Core>(std::move(config))) {}
Hysteria2TestServer::~Hysteria2TestServer() = default;
void Hysteria2TestServer::attach(QuicTestServer& server) { core_->attach(server); }
void Hysteria2TestServer::closeOnTCPRequests(int count) { core_->closeOnTCPRequests(count); }
std::vector<Hysteria2TestServer::Fields> Hysteria2TestServer::authRequests() { return core_->authRequests(); }
std::vector<std::string> Hysteria2TestServer::tcpAddresses() { return core_->tcpAddresses(); }
int Hysteria2TestServer::joinedMessages() { return core_->joinedMessages(); }
void Hysteria2TestServer::streamData(QuicTestLink& link, int64_t id, const uint8_t* p, std::size_t n, bool fin) {
    core_->streamData(link, id, p, n, fin);
}
void Hysteria2TestServer::streamClosed(QuicTestLink& link, int64_t id) { core_->streamClosed(link, id); }
void Hysteria2TestServer::datagram(QuicTestLink& link, const uint8_t* p, std::size_t n) { core_->datagram(link, p, n); }
void Hysteria2TestServer::connectionClosed(QuicTestLink& link) { core_->connectionClosed(link); }
void Hysteria2TestServer::flushed(QuicTestLink& link) { core_->flushed(link); }

}  // namespace muvelo::test

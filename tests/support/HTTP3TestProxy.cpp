/*
 * An HTTP/3 CONNECT proxy that runs on the callbacks of a QUIC test server. Stream bytes go
 * through a frame reader; the request head picks the stream's mode, and the mode decides what
 * later data, datagrams and the end of the stream do. TCP and UDP tunnels relay through a target
 * whose reader writes back on the link, while echo, discard and source are served right here.
 * Stream state sits in `connections_` without a lock, so the callbacks have to come from one
 * thread; the recorded requests and the close counter are guarded for use from the test's thread.
 */
#include "tests/support/HTTP3TestProxy.h"

namespace muvelo::test {

class HTTP3TestProxy::Core final : public QuicTestApplication {
public:
    using Fields = h3wire::Fields;

    explicit Core(HTTP3TestProxyConfig config = {}) : config_(std::move(config)) {}
    ~Core() override = default;

    // The server runs already when it is attached: its thread reads this.
    void attach(QuicTestServer& server) { server_.store(&server); }

    // The next `count` requests close their connection instead of being answered.
    void closeOnRequests(int count) { closings_ = count; }

    // Every request head received, in order.
    std::vector<Fields> requests() {
        std::lock_guard guard(lock_);
        return requests_;
    }

private:
    // A stream is `waiting` until its head is accepted, and `closed` once an answer has ended it.
    // `target` is set in the tcp and udp modes, `counted` is used by discard and `sourceLeft` by
    // source.
    enum class Mode { waiting, tcp, echo, discard, source, udp, closed };
    struct Stream {
        h3wire::FrameReader frames;
        Mode mode = Mode::waiting;
        std::unique_ptr<QuicTestTarget> target;
        uint64_t counted = 0;
        uint64_t sourceLeft = 0;
    };
    using Connection = std::map<int64_t, Stream>;

    static std::string field(const Fields& fields, const std::string& name) { return h3wire::field(fields, name); }
    static std::optional<std::pair<std::string, uint16_t>> hostPort(const std::string& authority) {
        // Split at the last colon, since a bracketed IPv6 host has colons of its own. The brackets
        // are then dropped: "[abc]" has 5 characters, and the 3 from index 1 give "abc".
        const auto colon = authority.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        std::string host = authority.substr(0, colon);
        if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
        return std::make_pair(host, static_cast<uint16_t>(std::stoi(authority.substr(colon + 1))));
    }
    // Percent-decodes the host of a connect-udp path, where the colons of an IPv6 address come
    // escaped: "a%3Ab" gives "a:b". A percent sign with fewer than two characters after it is kept
    // as it is.
    static std::string unescape(const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    }

    // With `end` the head is the whole answer and the stream is done. Without it the caller sets
    // the mode of the tunnel itself.
    void answer(QuicTestLink& link, int64_t id, Stream& stream, int status, bool end) {
        link.write(id, h3wire::statusHead(status), end);
        if (end) stream.mode = Mode::closed;
    }

    // `mode` must be set before this call, as it is read once here to choose how payloads are
    // wrapped. The callbacks capture the id and not `stream`, because the stream may be erased
    // before they run.
    void startReader(QuicTestLink& link, int64_t id, Stream& stream) {
        const bool datagrams = stream.mode == Mode::udp;
        const bool capsules = config_.answersUDPWithCapsules;
        auto onData = [id, datagrams, capsules](QuicTestLink& l, Bytes payload, std::string, uint16_t) {
            if (!datagrams) return l.write(id, h3wire::frame(0x00, payload), false);
            // The leading zero is the context ID that marks a plain UDP payload, the same one
            // datagram() requires on the way in.
            Bytes value{0x00};
            value.insert(value.end(), payload.begin(), payload.end());
            // A DATAGRAM capsule (type 0) in a DATA frame (type 0) of the request stream.
            if (capsules) return l.write(id, h3wire::frame(0x00, h3wire::frame(0x00, value)), false);
            Bytes datagram;
            // HTTP/3 datagrams name their request stream by a quarter of its id: stream 8 is sent
            // as 2, and datagram() multiplies it back. Client request streams have ids divisible
            // by 4, so nothing is lost.
            h3wire::putVarint(datagram, static_cast<uint64_t>(id) / 4);
            datagram.insert(datagram.end(), value.begin(), value.end());
            l.sendDatagram(std::move(datagram));
        };
        // A reset at the target resets the stream, so the client can tell it from an orderly end,
        // which is an empty write that finishes the stream.
        auto onEnd = [id](QuicTestLink& l, bool reset) { reset ? l.resetStream(id, 0x10c) : l.write(id, {}, true); };
        // The server pointer is used unchecked, so attach() has to come before the first tunnel to
        // a target.
        stream.target->read(*server_.load(), link.serial(), std::move(onData), std::move(onEnd));
    }

    // The order of the checks decides which status a request gets: a wrong credential gives 407
    // even if the method is wrong too. A head that can't be decoded gets 400 and is not recorded.
    void headersReceived(QuicTestLink& link, int64_t id, Stream& stream, const Bytes& block) {
        const std::optional<Fields> fields = h3wire::decodeHead(block);
        if (!fields) return answer(link, id, stream, 400, true);
        {
            std::lock_guard guard(lock_);
            requests_.push_back(*fields);
        }
        if (closings_ > 0) {
            --closings_;
            return link.close(0x100);  // H3_NO_ERROR, before any answer
        }
        if (config_.authorization && field(*fields, "proxy-authorization") != *config_.authorization)
            return answer(link, id, stream, 407, true);
        if (field(*fields, ":method") != "CONNECT") return answer(link, id, stream, 405, true);
        if (field(*fields, ":protocol") == "connect-udp") {
            // /.well-known/masque/udp/{host}/{port}/
            const std::string prefix = "/.well-known/masque/udp/";
            const std::string path = field(*fields, ":path");
            if (!path.starts_with(prefix)) return answer(link, id, stream, 400, true);
            const std::string rest = path.substr(prefix.size());
            const auto slash = rest.find('/');
            if (slash == std::string::npos) return answer(link, id, stream, 400, true);
            const std::string host = unescape(rest.substr(0, slash));
            // The port lies between the slash after the host and the final one. For "dns.test/53/"
            // the slash is at 8 and the size is 12, so 12 - 8 - 2 = 2 characters from index 9 give
            // "53".
            const std::string port = rest.substr(slash + 1, rest.size() - slash - 2);
            int status = config_.connectUDPStatus;
            // A status set for this host and port wins over the general one, so a test can refuse
            // one target and let others through. The key uses the unescaped host.
            if (auto it = config_.connectUDPStatusFor.find(host + ":" + port); it != config_.connectUDPStatusFor.end())
                status = it->second;
            if (status != 200) return answer(link, id, stream, status, true);
            stream.target = QuicTestTarget::udpTo(host, static_cast<uint16_t>(std::stoi(port)));
            if (!stream.target) return answer(link, id, stream, 502, true);
            stream.mode = Mode::udp;
            // The 200 is written before the reader starts, so nothing from the target can get
            // ahead of the response head.
            answer(link, id, stream, 200, false);
            return startReader(link, id, stream);
        }
        if (config_.connectStatus != 200) return answer(link, id, stream, config_.connectStatus, true);
        const auto target = hostPort(field(*fields, ":authority"));
        if (!target) return answer(link, id, stream, 400, true);
        // These names are matched here and never looked up. The authority still needs a port,
        // though its value has no effect for them.
        if (target->first == "echo.invalid") stream.mode = Mode::echo;
        else if (target->first == "discard.invalid") stream.mode = Mode::discard;
        else if (target->first == "source.invalid") {
            stream.mode = Mode::source;
            // No bytes are written at this point; flushed() produces them.
            stream.sourceLeft = config_.sourceBytes;
        } else {
            stream.target = QuicTestTarget::tcp(target->first, target->second);
            if (!stream.target) return answer(link, id, stream, 502, true);
            stream.mode = Mode::tcp;
        }
        answer(link, id, stream, 200, false);
        if (stream.mode == Mode::tcp) startReader(link, id, stream);
    }

    void data(QuicTestLink& link, int64_t id, Stream& stream, const uint8_t* p, std::size_t n) {
        switch (stream.mode) {
        case Mode::tcp: stream.target->send(p, n); return;
        case Mode::echo: return link.write(id, h3wire::frame(0x00, Bytes(p, p + n)), false);
        case Mode::discard: stream.counted += n; return;
        // DATA on a udp stream is dropped, as its payloads come in through datagram(). So is what
        // follows a final answer.
        default: return;
        }
    }

    void finished(QuicTestLink& link, int64_t id, Stream& stream) {
        switch (stream.mode) {
        // Just the sending half is shut: the target may still answer, and its own end finishes the
        // stream through the reader.
        case Mode::tcp: stream.target->shutdownWrite(); return;
        case Mode::echo: return link.write(id, {}, true);
        case Mode::discard: {
            // The client's end is answered with the number of payload bytes received, as decimal
            // text: 70000 bytes give "70000".
            const std::string count = std::to_string(stream.counted);
            return link.write(id, h3wire::frame(0x00, Bytes(count.begin(), count.end())), true);
        }
        default: return;
        }
    }

public:
    void streamData(QuicTestLink& link, int64_t id, const uint8_t* p, std::size_t n, bool fin) override {
        // The first bytes of a stream create its entry, and its connection's too. The other
        // callbacks look entries up with find(), so a late event does not bring a removed stream
        // back.
        Stream& stream = connections_[link.serial()][id];
        link.consumed(id, n);
        feed(link, id, stream, p, n);
        // The end is handled after the bytes that came with it, so a discard count includes them
        // and a tcp target gets them before its write side is shut.
        if (fin) finished(link, id, stream);
    }

    // One chunk may hold both the head and the first DATA. The mode is looked at again for each
    // piece, so that data already meets the mode its head has just set.
    void feed(QuicTestLink& link, int64_t id, Stream& stream, const uint8_t* p, std::size_t n) {
        stream.frames.feed(
            p, n,
            [&](const Bytes& block) {
                // Later header blocks, such as trailers, are ignored.
                if (stream.mode == Mode::waiting) headersReceived(link, id, stream, block);
            },
            [&](const uint8_t* bytes, std::size_t size) { data(link, id, stream, bytes, size); });
    }

    void streamClosed(QuicTestLink& link, int64_t id) override {
        auto connection = connections_.find(link.serial());
        if (connection == connections_.end()) return;
        auto stream = connection->second.find(id);
        if (stream == connection->second.end()) return;
        // The target goes with the stream, and datagrams still on their way to it are then
        // dropped.
        connection->second.erase(stream);
    }

    // Starts with two varints, the quarter stream id and the context ID. The bytes 2, 0 and then a
    // payload mean stream 8, context 0, payload from offset 2. Datagrams that are malformed or
    // match no udp stream are dropped without an error, as UDP would lose them.
    void datagram(QuicTestLink& link, const uint8_t* p, std::size_t n) override {
        auto quarter = h3wire::getVarint(p, n);
        if (!quarter) return;
        auto context = h3wire::getVarint(p + quarter->second, n - quarter->second);
        if (!context || context->first != 0) return;
        auto connection = connections_.find(link.serial());
        if (connection == connections_.end()) return;
        auto stream = connection->second.find(static_cast<int64_t>(quarter->first * 4));
        if (stream == connection->second.end() || stream->second.mode != Mode::udp) return;
        const std::size_t at = quarter->second + context->second;
        stream->second.target->send(p + at, n - at);
    }

    void connectionClosed(QuicTestLink& link) override {
        auto connection = connections_.find(link.serial());
        if (connection == connections_.end()) return;
        connections_.erase(connection);
    }

    void flushed(QuicTestLink& link) override {
        auto connection = connections_.find(link.serial());
        if (connection == connections_.end()) return;
        constexpr uint64_t chunk = 64 * 1024;
        for (auto& [id, stream] : connection->second) {
            if (stream.mode != Mode::source || stream.sourceLeft == 0) continue;
            // Tops a source stream up until 256 KiB are unsent, then leaves the rest for the next
            // flush, so a large source does not pile up in memory. With 150000 bytes to send, the
            // chunks are 65536, 65536 and 18928, and the last one ends the stream.
            while (stream.sourceLeft > 0 && link.unsent(id) < 4 * chunk) {
                const uint64_t n = std::min(chunk, stream.sourceLeft);
                stream.sourceLeft -= n;
                link.write(id, h3wire::frame(0x00, Bytes(static_cast<std::size_t>(n), 0)), stream.sourceLeft == 0);
            }
        }
    }

private:
    HTTP3TestProxyConfig config_;
    std::atomic<QuicTestServer*> server_{nullptr};
    std::map<uint64_t, Connection> connections_;
    // Guards `requests_` alone, which the server's thread fills and a test reads.
    std::mutex lock_;
    std::vector<Fields> requests_;
    std::atomic<int> closings_{0};
};

HTTP3TestProxy::HTTP3TestProxy(HTTP3TestProxyConfig config) : core_(std::make_unique<Core>(std::move(config))) {}
// Defined here, where Core is complete, because the unique_ptr needs that to delete it.
HTTP3TestProxy::~HTTP3TestProxy() = default;
void HTTP3TestProxy::attach(QuicTestServer& server) { core_->attach(server); }
void HTTP3TestProxy::closeOnRequests(int count) { core_->closeOnRequests(count); }
std::vector<HTTP3TestProxy::Fields> HTTP3TestProxy::requests() { return core_->requests(); }
void HTTP3TestProxy::streamData(QuicTestLink& link, int64_t id, const uint8_t* p, std::size_t n, bool fin) {
    core_->streamData(link, id, p, n, fin);
}
void HTTP3TestProxy::streamClosed(QuicTestLink& link, int64_t id) { core_->streamClosed(link, id); }
void HTTP3TestProxy::datagram(QuicTestLink& link, const uint8_t* p, std::size_t n) { core_->datagram(link, p, n); }
void HTTP3TestProxy::connectionClosed(QuicTestLink& link) { core_->connectionClosed(link); }
void HTTP3TestProxy::flushed(QuicTestLink& link) { core_->flushed(link); }

}  // namespace muvelo::test

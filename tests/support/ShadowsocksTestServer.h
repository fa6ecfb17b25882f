/*
 * Plays the server end of a Shadowsocks stream in memory, then puts that behind a real loopback
 * socket that echoes. Client bytes are buffered until the block expected next is whole; each
 * opened block decides what the next one is and how long, and application bytes gather in a public
 * field. Responses go through a second cipher object, created by the first reply, which is also
 * the one that carries the salt. A 2022 response repeats the request's salt, so the request must
 * be read before the first reply unless a test sets the echoed salt itself.
 */
#pragma once

// The server side of Shadowsocks streams for tests, written from the protocol: it reads a client's
// request (salt, identity headers, the 2022 request headers, chunks) and writes responses, with knobs
// that make the response wrong in the ways a bad server would. There is no Debian server for the 2022
// methods; SocketServer runs one on 127.0.0.1 that echoes what it reads.

#include "platform/foundation/Date.h"
#include "shared/protocols/shadowsocks/ShadowsocksError.h"
#include "shared/protocols/shadowsocks/ShadowsocksKeys.h"
#include "shared/protocols/shadowsocks/ShadowsocksStreams.h"
#include "tests/support/Sockets.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace muvelo::testsupport {

class ShadowsocksTestServer {
public:
    using Family = ShadowsocksMethod::Family;

    explicit ShadowsocksTestServer(ShadowsocksKeyMaterial material, Bytes salt = {})
        : material_(std::move(material)), salt_(std::move(salt)) {
        // The fixed filler has the length the method asks for, so a method with a 32-byte salt
        // gets 32 bytes of 0x5A and responses stay repeatable. A salt passed in is used as given.
        if (salt_.empty()) salt_.assign(static_cast<std::size_t>(material_.method.saltSize()), 0x5A);
    }

    // Client bytes in any pieces; throws ShadowsocksError when they do not read.
    void receive(platform::crypto::ByteView bytes) {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        for (;;) {
            // Asked again on each pass, because step changes the state and with it the length.
            // With 40 bytes buffered in the length state, 18 are taken; if they announce 6 bytes,
            // the next block needs 6 + 16 = 22 and the same call reads that too.
            const std::size_t needed = neededLength();
            if (buffer_.size() < needed) return;
            const Bytes piece(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(needed));
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(needed));
            step(piece);
        }
    }

    // The response: the salt and (2022) the response header carry the first bytes, chunks the rest.
    Bytes reply(platform::crypto::ByteView payload) {
        Bytes out;
        const ShadowsocksMethod method = material_.method;
        // Only the first reply comes through here. Later ones keep using the same sealer, because
        // the client opens the blocks as one unbroken sequence under one subkey.
        if (!sealer_) {
            // The salt goes out unsealed and first, since the client needs it to derive the subkey
            // for everything after it.
            out = salt_;
            const Bytes subkey = method.family() == Family::aead
                                     ? shadowsocks::classicSubkey(material_.userKey(), salt_)
                                     : shadowsocks::sessionSubkey2022(material_.userKey(), salt_);
            sealer_.emplace(*method.cipher(), subkey, static_cast<std::size_t>(method.nonceSize()));
            if (method.family() == Family::shadowsocks2022) {
                Bytes header{responseType};
                shadowsocks::appendBigEndian(header, timestamp, 8);
                const Bytes echoed = echoedSalt.value_or(requestSalt);
                header.insert(header.end(), echoed.begin(), echoed.end());
                // The header's length field has two bytes, so the first block holds at most 65535.
                // Of 70000 bytes, 65535 go with the header and the other 4465 become an ordinary
                // chunk below.
                const std::size_t first = std::min<std::size_t>(payload.size(), 0xFFFF);
                shadowsocks::appendBigEndian(header, first, 2);
                sealer_->seal(header, out);
                // Sealed even when the payload is empty: the client expects this block right after
                // the header.
                sealer_->seal(payload.first(first), out);
                payload = payload.subspan(first);
            }
        }
        // Classic AEAD chunks stop at 16383 bytes, so 20000 bytes go out as 16383 and 3617. An
        // empty payload adds no chunk.
        const std::size_t limit = method.family() == Family::aead ? 0x3FFF : 0xFFFF;
        for (std::size_t at = 0; at < payload.size();) {
            const std::size_t n = std::min(limit, payload.size() - at);
            Bytes length;
            shadowsocks::appendBigEndian(length, n, 2);
            sealer_->seal(length, out);
            sealer_->seal(payload.subspan(at, n), out);
            at += n;
        }
        return out;
    }

    // A sealed length block as the next chunk would carry it, whatever the value.
    Bytes sealedLength(uint64_t n) {
        Bytes length, out;
        shadowsocks::appendBigEndian(length, n, 2);
        // Needs an earlier reply, which is what creates the sealer. The block takes its place in
        // the sealed sequence like a real one.
        sealer_->seal(length, out);
        return out;
    }

    // Comes from the variable header in 2022 and from the first chunk in classic streams, where
    // its absence is what marks a chunk as the first.
    std::optional<shadowsocks::ReadAddress> destination;
    Bytes payload;  // every application byte read so far
    Bytes requestSalt;
    // Also the index of the key that the next identity header is read with.
    std::size_t identityHeaders = 0;
    std::size_t paddingLength = 0;
    // Bytes that came inside the 2022 variable header; stays 0 for classic streams. They are
    // counted in payload as well.
    std::size_t initialPayloadLength = 0;
    uint64_t requestTimestamp = 0;
    // Knobs for the response header.
    uint8_t responseType = 1;
    // Fixed at construction and written by the first reply, so a test that wants a stale or future
    // time sets it before then.
    uint64_t timestamp = shadowsocks::unixSeconds(Date::now());
    std::optional<Bytes> echoedSalt;

private:
    // Classic streams go salt, length, chunk and then alternate between the last two. 2022 streams
    // put identity (once for each key but the last), fixed and variable between the salt and the
    // first length.
    enum class State { salt, identity, fixed, variable, length, chunk };

    std::size_t neededLength() const {
        switch (state_) {
        case State::salt: return static_cast<std::size_t>(material_.method.saltSize());
        // A bare AES block, without the 16-byte tag that the sealed blocks carry.
        case State::identity: return 16;
        // One type byte, eight of timestamp and two for the variable header's length, then the
        // tag.
        case State::fixed: return 11 + 16;
        case State::variable:
        // The announced length counts plaintext, so the tag is added. An announced 0 still waits
        // for 16 bytes.
        case State::chunk: return pending_ + 16;
        case State::length: return 18;
        }
        return 0;
    }

    void step(const Bytes& piece) {
        const ShadowsocksMethod method = material_.method;
        switch (state_) {
        case State::salt: {
            // Kept after this step: the identity subkeys and the response header both need it.
            requestSalt = piece;
            const bool is2022 = method.family() == Family::shadowsocks2022;
            const Bytes subkey = is2022 ? shadowsocks::sessionSubkey2022(material_.userKey(), piece)
                                        : shadowsocks::classicSubkey(material_.userKey(), piece);
            opener_.emplace(*method.cipher(), subkey, static_cast<std::size_t>(method.nonceSize()));
            state_ = !is2022 ? State::length : material_.keys.size() > 1 ? State::identity : State::fixed;
            return;
        }
        case State::identity: {
            const std::size_t i = identityHeaders++;
            // Header i is read with key i and must hold the hash of key i + 1. With three keys,
            // the first header names the second key and the second names the last, after which the
            // count is 2 and the fixed header follows.
            const auto plain = shadowsocks::aesBlockTransform(false, piece,
                                                              shadowsocks::identitySubkey(material_.keys[i], requestSalt));
            if (!plain || *plain != shadowsocks::identityHash(material_.keys[i + 1]))
                throw std::runtime_error("identity header names another user");
            if (identityHeaders + 1 == material_.keys.size()) state_ = State::fixed;
            return;
        }
        case State::fixed: {
            const Bytes fixed = opener_->open(piece);
            if (fixed[0] != 0) throw std::runtime_error("not a request header");
            requestTimestamp = shadowsocks::readBigEndian(fixed, 1, 8);
            pending_ = shadowsocks::readBigEndian(fixed, 9, 2);
            state_ = State::variable;
            return;
        }
        case State::variable: {
            const Bytes variable = opener_->open(piece);
            destination = shadowsocks::readAddress(variable, 0);
            if (!destination) throw std::runtime_error("no address");
            paddingLength = shadowsocks::readBigEndian(variable, destination->size, 2);
            // The padding length follows the address, then the padding. An address of 7 bytes with
            // 10 of padding starts the payload at 7 + 2 + 10 = 19, so a 119-byte header brings 100
            // payload bytes.
            const std::size_t start = destination->size + 2 + paddingLength;
            initialPayloadLength = variable.size() - start;
            payload.insert(payload.end(), variable.begin() + static_cast<std::ptrdiff_t>(start), variable.end());
            state_ = State::length;
            return;
        }
        case State::length:
            pending_ = shadowsocks::readBigEndian(opener_->open(piece), 0, 2);
            state_ = State::chunk;
            return;
        case State::chunk: {
            Bytes plain = opener_->open(piece);
            std::size_t start = 0;
            // Only a classic stream arrives here without a destination; its first chunk opens with
            // the address, which must not count as payload.
            if (!destination) {
                destination = shadowsocks::readAddress(plain, 0);
                if (!destination) throw std::runtime_error("no address");
                start = destination->size;
            }
            payload.insert(payload.end(), plain.begin() + static_cast<std::ptrdiff_t>(start), plain.end());
            state_ = State::length;
            return;
        }
        }
    }

    ShadowsocksKeyMaterial material_;
    Bytes salt_;
    Bytes buffer_;
    State state_ = State::salt;
    std::size_t pending_ = 0;
    std::optional<ShadowsocksAEAD> opener_;
    std::optional<ShadowsocksAEAD> sealer_;
};

// One accepted connection at a time on 127.0.0.1, read through a ShadowsocksTestServer; every payload
// byte it reads is sent back through the same server's reply. A request that does not read ends the
// connection without an answer.
class ShadowsocksSocketServer {
public:
    explicit ShadowsocksSocketServer(ShadowsocksKeyMaterial material) : material_(std::move(material)) {
        auto [fd, port] = boundLoopbackSocket(SOCK_STREAM);
        listener_ = fd;
        port_ = port;
        ::listen(listener_, 8);
        // Started last, when the listener and port it depends on are set.
        thread_ = std::thread([this] { run(); });
    }
    ~ShadowsocksSocketServer() {
        // The thread notices the flag within a poll timeout of 100 ms. The listener is closed only
        // after the join, so the thread cannot poll a descriptor number that has been reused.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }
    // Counts connections dropped because the request did not read; a client that just hangs up is
    // not counted.
    std::atomic<int> refused{0};

private:
    void run() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serve(fd);
            ::close(fd);
        }
    }

    void serve(int fd) {
        // A new one for each connection, since salts, subkeys and read state belong to a single
        // stream.
        ShadowsocksTestServer server(material_);
        std::size_t answered = 0;
        uint8_t buffer[65536];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            try {
                server.receive(platform::crypto::ByteView(buffer, static_cast<std::size_t>(n)));
            } catch (...) {
                ++refused;
                return;
            }
            // Headers or part of a chunk alone bring no answer, so even the response salt waits
            // for the first payload byte.
            if (server.payload.size() == answered) continue;
            const Bytes out = server.reply(platform::crypto::ByteView(server.payload).subspan(answered));
            answered = server.payload.size();
            for (std::size_t sent = 0; sent < out.size();) {
                const ssize_t s = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (s <= 0) return;
                sent += static_cast<std::size_t>(s);
            }
        }
    }

    ShadowsocksKeyMaterial material_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace muvelo::testsupport

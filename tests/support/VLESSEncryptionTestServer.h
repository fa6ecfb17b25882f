/*
 * Plays the server's side of an encrypted handshake as a state machine over a byte buffer: input
 * is appended, and step() runs until it lacks bytes, refuses or has opened the one record asked
 * for. A full hello agrees fresh keys and stores a ticket; a later hello with that ticket skips
 * the key exchange and goes straight to records. Nonces and head disguises advance with the bytes,
 * so input and output must pass through once and in order. The stream class and the relay function
 * at the end both drive this machine from a socket, one record per read or all at once.
 */
#pragma once

// Header-only; a VLESS encryption server for one hop, written from the protocol's description, working on
// bytes: the test hands it what the client wrote and sends the client what it answers. It takes full
// and resumed hellos, hands out 0-RTT tickets, reads and writes records, and can refuse tickets. Read one
// record at a time, it lets its user stop the records between two (Vision's direct copy): the bytes that
// follow pass raw, their heads still disguised in random mode. EncryptedServerStream puts a connection
// behind it in the shape of every test server's protected stream.

#include "platform/crypto/AEAD.h"
#include "platform/crypto/Curve25519.h"
#include "platform/crypto/SecureRandom.h"
#include "shared/protocols/crypto/BLAKE3.h"
#include "shared/protocols/crypto/PortableMLKEM768.h"
#include "shared/protocols/vless/VLESSEncryptionHandshake.h"
#include "tests/support/ServerStream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

namespace muvelo::testsupport {

using platform::crypto::ByteView;

class VLESSEncryptionTestServer {
public:
    using Mode = VLESSEncryptionConfig::Mode;
    using KeyKind = VLESSEncryptionConfig::ServerKey::Kind;

    // Both key pairs are generated whatever the kind, and last as long as the object, so a client
    // configured once can reconnect.
    VLESSEncryptionTestServer(Mode mode, KeyKind kind)
        : mode_(mode), kind_(kind), mlkem_(MLKEM768PortableKey::generate()),
          x25519_(platform::crypto::X25519::PrivateKey::generate()) {}

    Bytes publicKey() const { return kind_ == KeyKind::mlkem768 ? mlkem_.encapsulationKey() : x25519_.publicKey(); }
    // The key as a field of the encryption setting: base64url without padding.
    std::string keyField() const { return base64URL(publicKey()); }
    std::string modeText() const { return std::string(rawValue(mode_)); }

    // A fresh connection to the same server (tickets survive).
    void reconnect() {
        // Keys, tickets and the test's settings are left alone. So are iv_, nfsKey_ and nfs_,
        // which the next hello overwrites before anything reads them.
        state_ = State::hello;
        buffer_.clear();
        received.clear();
        refused.reset();
        send_.reset();
        receive_.reset();
        outXOR_.reset();
        inXOR_.reset();
        opened_.reset();
        resumed = false;
    }

    // Takes what the client wrote; returns what the server answers.
    Bytes receive(ByteView clientBytes) {
        Bytes out;
        // After a refusal further input is ignored until reconnect(). The call that refuses still
        // returns what was put in the answer before it.
        if (refused) return out;
        Bytes bytes(clientBytes.begin(), clientBytes.end());
        // The disguise is stateful, so each byte goes through it once, on arrival. Bytes that came
        // before it existed are treated when it is created.
        if (inXOR_) inXOR_->apply(bytes);
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        while (!refused && step(out)) {
        }
        return out;
    }

    // The same, opening at most one record: its plaintext, or none while no whole record has come.
    std::optional<Bytes> receiveRecord(ByteView clientBytes, Bytes& answer) {
        // Handshake steps run here too, so one call may finish the hello, fill the answer and open
        // the first record. Further records stay in the buffer; calling again with no new bytes
        // opens the next.
        if (refused) return std::nullopt;
        Bytes bytes(clientBytes.begin(), clientBytes.end());
        if (inXOR_) inXOR_->apply(bytes);
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        oneRecord_ = true;
        while (!refused && !opened_ && step(answer)) {
        }
        oneRecord_ = false;
        // Emptied on return, since a value left here would stop the next call's loop before its
        // first step. A record with an empty plaintext still counts as one.
        return std::exchange(opened_, std::nullopt);
    }
    // A whole record waits to be opened.
    bool hasRecord() const {
        if (refused || state_ != State::records || buffer_.size() < 5) return false;
        const auto length = VLESSEncryptionRecordHead::bodyLength(ByteView(buffer_).first(5));
        // An invalid head counts as a record, so that the reader goes on to step(), which refuses
        // it, instead of waiting for more bytes.
        return !length || buffer_.size() >= 5 + *length;
    }
    // What the client sent after the records: its raw bytes, heads undisguised. Later bytes go through
    // unmasked().
    Bytes takeRaw() {
        // In the raw state step() takes nothing more. The buffer has already been through the
        // disguise, so it must not be given to unmasked() again.
        state_ = State::raw;
        return std::exchange(buffer_, {});
    }
    Bytes unmasked(Bytes raw) {
        if (inXOR_) inXOR_->apply(raw);
        return raw;
    }
    // Raw bytes to the client, heads disguised in random mode.
    Bytes masked(Bytes raw) {
        // Continues the same disguise that send() uses, so raw bytes must be produced after the
        // last record and in the order they are written.
        if (outXOR_) outXOR_->apply(raw);
        return raw;
    }

    // Application bytes as records of up to `chunk` bytes, heads disguised in random mode.
    Bytes send(ByteView plaintext, std::size_t chunk = 16624) {
        // Needs a finished handshake, as send_ is empty until then. With the default chunk, 20000
        // bytes become records of 16624 and 3376, whose bodies are 16640 and 3392 with the 16-byte
        // tag. Empty input gives no record.
        Bytes out;
        for (std::size_t at = 0; at < plaintext.size(); at += chunk) {
            const std::size_t count = std::min(chunk, plaintext.size() - at);
            const auto head = VLESSEncryptionRecordHead::make(count + 16);
            // The head is authenticated in its clear form, so the disguise is applied after
            // sealing.
            const Bytes sealed = send_->seal(plaintext.subspan(at, count), head);
            out.insert(out.end(), head.begin(), head.end());
            out.insert(out.end(), sealed.begin(), sealed.end());
        }
        if (outXOR_) outXOR_->apply(out);
        return out;
    }

    Bytes received;                 // the client's application bytes
    std::optional<std::string> refused;  // why the server gave up on this connection
    // Set once a ticket has been accepted on this connection.
    bool resumed = false;
    // Makes a ticket the server knows get the same answer as an unknown one.
    bool refuseTickets = false;
    // Told to the client in the first two bytes of the ticket; the server does not expire tickets
    // by it.
    uint16_t ticketLifetime = 600;
    std::size_t paddingLength = 100;  // the sealed padding the server sends after its ticket

private:
    enum class State { hello, length, publicKeys, paddingLength, padding, ticket, records, raw };

    static std::string base64URL(const Bytes& bytes) {
        std::string text = base64Encoded(bytes);
        while (!text.empty() && text.back() == '=') text.pop_back();
        for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
        return text;
    }
    static Bytes kdf(ByteView context, ByteView material) {
        return VLESSEncryptionHandshake::kdf(context, material).copyBytes();
    }
    static Bytes joined(ByteView a, ByteView b) {
        Bytes out(a.begin(), a.end());
        out.insert(out.end(), b.begin(), b.end());
        return out;
    }
    // The caller must have checked that the buffer holds this many bytes.
    Bytes take(std::size_t count) {
        Bytes out(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
        return out;
    }
    // The nonce moves on before each opening, so sealed pieces must be opened in the order they
    // were sealed. A failed authentication comes back as none, which the states turn into a
    // refusal.
    std::optional<Bytes> openNext(VLESSEncryptionAEAD& aead, ByteView sealed, ByteView ad = {}) {
        VLESSEncryptionAEAD::advance(aead.nonce);
        try {
            return aead.open(sealed, aead.nonce, ad);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // Returns false so that a state can refuse and end the step loop in one statement.
    bool refuse(std::string why) {
        refused = std::move(why);
        return false;
    }
    // Needs unitedKey_ and iv_ to be set. The two directions run separately: the server's from its
    // own counter, the client's from the hello's iv.
    void startDisguises(ByteView serverCounter, std::size_t skip) {
        if (mode_ != Mode::random) return;
        outXOR_ = VLESSEncryptionHeadXOR::make(unitedKey_, serverCounter, skip, true);
        inXOR_ = VLESSEncryptionHeadXOR::make(unitedKey_, iv_, 0, false);
        // Records that arrived together with the hello are already in the buffer and have not been
        // undisguised yet.
        if (inXOR_) inXOR_->apply(buffer_);
    }

    // Does one step of the protocol: true when it consumed something and may be called again,
    // false when bytes are missing or the connection is refused. Each state checks for its whole
    // piece before taking any of it, so input may be split anywhere.
    bool step(Bytes& out) {
        const std::size_t shareSize = kind_ == KeyKind::mlkem768 ? 1088 : 32;
        switch (state_) {
        case State::hello: {
            // The iv and the key share: 16 + 1088 = 1104 bytes for ML-KEM, 16 + 32 = 48 for
            // X25519.
            if (buffer_.size() < 16 + shareSize) return false;
            iv_ = take(16);
            Bytes share = take(shareSize);
            if (mode_ != Mode::native) {
                // The key comes from the server's public key and the counter from the iv, so both
                // ends derive the same stream; XOR with it again restores the share.
                auto disguise = *AESCTR::init(kdf(Bytes{'V', 'L', 'E', 'S', 'S'}, publicKey()), iv_);
                const Bytes stream = disguise.keystream(share.size());
                for (std::size_t i = 0; i < share.size(); ++i) share[i] ^= stream[i];
            }
            if (kind_ == KeyKind::mlkem768) {
                // No outcome is checked here: a wrong key shows when the next piece fails to open.
                nfsKey_ = mlkem_.decapsulate(share).copyBytes();
            } else {
                const auto agreement = x25519_.sharedSecret(share);
                if (agreement.outcome != platform::crypto::X25519::Agreement::Outcome::ok) return refuse("share");
                nfsKey_ = agreement.sharedSecret.copyBytes();
            }
            nfs_.emplace(kdf(iv_, nfsKey_));
            state_ = State::length;
            return true;
        }
        case State::length: {
            // Two bytes and a 16-byte tag.
            if (buffer_.size() < 18) return false;
            const auto length = openNext(*nfs_, take(18));
            if (!length || length->size() != 2) return refuse("the hello does not open");
            // Big-endian, and it chooses the kind of hello: 0x04 0xD0 is 1232, the sealed public
            // keys of a full one; 0x00 0x20 is 32, a sealed ticket.
            const std::size_t value = (std::size_t((*length)[0]) << 8) | (*length)[1];
            if (value == 1232) state_ = State::publicKeys;
            else if (value == 32) state_ = State::ticket;
            else return refuse("length " + std::to_string(value));
            return true;
        }
        case State::publicKeys: {
            if (buffer_.size() < 1232) return false;
            const auto keys = openNext(*nfs_, take(1232));
            // An ML-KEM key of 1184 bytes and an X25519 key of 32 make 1216; the tag brings it to
            // 1232.
            if (!keys || keys->size() != 1216) return refuse("public keys");
            publicKeys_ = *keys;
            state_ = State::paddingLength;
            return true;
        }
        case State::paddingLength: {
            if (buffer_.size() < 18) return false;
            const auto length = openNext(*nfs_, take(18));
            if (!length) return refuse("padding length");
            // The size of the padding as sent, tag included, since that many bytes are taken and
            // opened together.
            clientPadding_ = (std::size_t((*length)[0]) << 8) | (*length)[1];
            state_ = State::padding;
            return true;
        }
        case State::padding: {
            if (buffer_.size() < clientPadding_) return false;
            if (!openNext(*nfs_, take(clientPadding_))) return refuse("padding");
            // Answered after the padding has been taken, so what remains in the buffer is records.
            answerFullHello(out);
            state_ = State::records;
            return true;
        }
        case State::ticket: {
            if (buffer_.size() < 32) return false;
            const Bytes sealedTicket = take(32);
            const auto ticket = openNext(*nfs_, sealedTicket);
            if (!ticket) return refuse("ticket does not open");
            const Bytes serverRandom = randomBytes(16);
            // The random goes out before the lookup, so a refused client gets it too, followed by
            // the alert-like head.
            out.insert(out.end(), serverRandom.begin(), serverRandom.end());
            const auto found = tickets_.find(*ticket);
            if (refuseTickets || found == tickets_.end()) {
                // An alert-like head in place of a record.
                out.insert(out.end(), {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28});
                return refuse("unknown ticket");
            }
            // The stored secret of the full handshake joined with this hello's own nfsKey_, in the
            // same order as there.
            unitedKey_ = joined(found->second, nfsKey_);
            // The context is the ticket as it was sealed, not the opened one; the other direction
            // uses the server's random.
            receive_.emplace(kdf(sealedTicket, unitedKey_));
            send_.emplace(kdf(serverRandom, unitedKey_));
            resumed = true;
            state_ = State::records;
            // Any 0-RTT records behind the ticket are undisguised here, before the next step reads
            // their heads.
            startDisguises(serverRandom, 0);
            return true;
        }
        case State::records: {
            if (buffer_.size() < 5) return false;
            const auto length = VLESSEncryptionRecordHead::bodyLength(ByteView(buffer_).first(5));
            if (!length) return refuse("bad head");
            // The head stays in the buffer until the whole body is there, so this step can start
            // over.
            if (buffer_.size() < 5 + *length) return false;
            const Bytes head = take(5);
            const auto plain = openNext(*receive_, take(*length), head);
            if (!plain) return refuse("record does not open");
            // One-record reading hands the plaintext over through opened_ and leaves received
            // untouched.
            if (oneRecord_) opened_ = *plain;
            else received.insert(received.end(), plain->begin(), plain->end());
            return true;
        }
        case State::raw: return false;
        }
        return false;
    }

    // Appends, in order, the sealed server keys, the ticket, the padding's length and the padding,
    // and sets up the record keys. Runs with nfsKey_, iv_ and publicKeys_ filled.
    void answerFullHello(Bytes& out) {
        const ByteView keys(publicKeys_);
        const auto encapsulation = encapsulateMLKEM768(keys.first(1184));
        const auto ephemeral = platform::crypto::X25519::PrivateKey::generate();
        const auto agreement = ephemeral.sharedSecret(keys.subspan(1184));
        const Bytes plain = joined(encapsulation.ciphertext, ephemeral.publicKey());
        // The key is derived as for nfs_, but the nonce is the fixed allOnes, so the hello's
        // running nonce is not touched. The reply is 1088 + 32 + 16 = 1136 bytes.
        platform::crypto::AESGCM replyCipher(kdf(iv_, nfsKey_));
        Bytes reply(plain.size() + 16);
        replyCipher.sealInto(VLESSEncryptionAEAD::allOnes, plain, {}, reply);
        out.insert(out.end(), reply.begin(), reply.end());

        const Bytes pfsKey = joined(encapsulation.sharedSecret.view(), agreement.sharedSecret.view());
        unitedKey_ = joined(pfsKey, nfsKey_);
        // Each direction's key is bound to the clear public keys its sender sent.
        send_.emplace(kdf(plain, unitedKey_));
        receive_.emplace(kdf(publicKeys_, unitedKey_));
        Bytes ticket = randomBytes(16);
        // Big-endian: 600 is 0x02 0x58. The lifetime is part of the ticket and so of the key it is
        // stored under.
        ticket[0] = static_cast<uint8_t>(ticketLifetime >> 8);
        ticket[1] = static_cast<uint8_t>(ticketLifetime);
        // The fresh secret is stored without nfsKey_, which each resumed hello agrees anew.
        tickets_[ticket] = pfsKey;
        const auto append = [&out](const Bytes& part) { out.insert(out.end(), part.begin(), part.end()); };
        append(send_->seal(ticket));
        append(send_->seal(Bytes{static_cast<uint8_t>(paddingLength >> 8), static_cast<uint8_t>(paddingLength)}));
        // The tail takes exactly paddingLength bytes in either case: for 100, 84 zeros and a
        // 16-byte tag.
        Bytes tail = paddingLength >= 16 ? send_->seal(Bytes(paddingLength - 16, 0)) : Bytes(paddingLength, 0);
        const std::size_t tailStart = out.size();
        append(tail);
        if (mode_ == Mode::random) {
            // Created to skip the tail and then fed exactly the tail, so that the next byte it
            // meets is the first record's head in send().
            outXOR_ = VLESSEncryptionHeadXOR::make(unitedKey_, ticket, paddingLength, true);
            outXOR_->apply(std::span(out).subspan(tailStart));
        }
        inXOR_ = mode_ == Mode::random ? VLESSEncryptionHeadXOR::make(unitedKey_, iv_, 0, false) : std::nullopt;
        if (inXOR_) inXOR_->apply(buffer_);
    }

    static Bytes randomBytes(std::size_t count) {
        return platform::crypto::SecureRandom::bytes(count);
    }

    Mode mode_;
    KeyKind kind_;
    MLKEM768PortableKey mlkem_;
    platform::crypto::X25519::PrivateKey x25519_;
    State state_ = State::hello;
    bool oneRecord_ = false;
    std::optional<Bytes> opened_;
    // Input not yet consumed; once inXOR_ exists, its contents are already undisguised.
    Bytes buffer_;
    Bytes iv_;
    Bytes nfsKey_;
    Bytes publicKeys_;
    // The fresh or stored secret first, then nfsKey_. The record keys and the disguises both come
    // from it.
    Bytes unitedKey_;
    std::size_t clientPadding_ = 0;
    std::optional<VLESSEncryptionAEAD> nfs_;
    std::optional<VLESSEncryptionAEAD> send_;
    std::optional<VLESSEncryptionAEAD> receive_;
    std::optional<VLESSEncryptionHeadXOR> outXOR_;
    std::optional<VLESSEncryptionHeadXOR> inXOR_;
    // Opened ticket to the secret of the full handshake that issued it.
    std::map<Bytes, Bytes> tickets_;
};

// A client's connection behind the server: the handshake answered as it comes, then one record's
// plaintext per read.
class EncryptedServerStream final : public ServerStream {
public:
    // The server is kept by reference and must outlive the stream; the socket is not closed here.
    EncryptedServerStream(VLESSEncryptionTestServer& server, int fd) : server_(server), fd_(fd) {}

    int socket() const override { return fd_; }
    // Lets a caller read on without waiting for the socket, which may stay silent while a record
    // sits in the buffer.
    bool hasBuffered() override { return raw_ ? !pending_.empty() : server_.hasRecord(); }
    std::optional<Bytes> read() override {
        if (raw_) {
            // These bytes came from takeRaw() already undisguised, unlike those received below.
            if (!pending_.empty()) return std::exchange(pending_, {});
            auto bytes = receive();
            if (!bytes) return std::nullopt;
            return server_.unmasked(std::move(*bytes));
        }
        // The first pass brings no new bytes, so a record left from an earlier read is returned
        // before the socket is touched.
        Bytes incoming;
        for (;;) {
            Bytes answer;
            std::optional<Bytes> plain = server_.receiveRecord(incoming, answer);
            // The answer is sent before the refusal is looked at, so that the client sees the
            // server's last bytes.
            if (!sendWhole(fd_, answer) || server_.refused) return std::nullopt;
            if (plain) return plain;
            auto bytes = receive();
            if (!bytes) return std::nullopt;
            incoming = std::move(*bytes);
        }
    }
    bool write(const Bytes& bytes) override { return sendWhole(fd_, server_.send(bytes)); }
    void readRaw() override {
        // Switches reading only; writes stay records until the caller uses writeRaw(). Call it
        // right after the last record was read.
        raw_ = true;
        pending_ = server_.takeRaw();
    }
    bool writeRaw(const Bytes& bytes) override { return sendWhole(fd_, server_.masked(bytes)); }

private:
    std::optional<Bytes> receive() {
        uint8_t buffer[65536];
        // The end of the stream and an error both come back as none.
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return std::nullopt;
        return Bytes(buffer, buffer + n);
    }

    VLESSEncryptionTestServer& server_;
    const int fd_;
    bool raw_ = false;
    Bytes pending_;
};

// Serves one connection of a client on `client`: the encryption handshake and records through `server`,
// the VLESS request read from what the client sends, then a relay to the port it names on 127.0.0.1
// (whatever address it names: loopback peers only).
inline void serveEncryptedVLESS(VLESSEncryptionTestServer& server, int client) {
    auto writeAllBytes = [](int fd, const Bytes& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            // Without MSG_NOSIGNAL a peer that has gone would end the test process with SIGPIPE. A
            // failed write is dropped here, and the relay ends through its reads.
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    };
    // version, user ID, add-ons length and add-ons, command, port, address type and address.
    auto requestLength = [](const Bytes& request) -> std::optional<std::size_t> {
        // The length of the whole request, or none while too little has come to tell.
        if (request.size() < 18) return std::nullopt;
        // The index of the address type. Without add-ons it is 21, so an IPv4 request takes 26
        // bytes, and one naming a 9-letter host 21 + 2 + 9 = 32.
        const std::size_t at = 18u + request[17] + 3;
        if (request.size() <= at) return std::nullopt;
        switch (request[at]) {
        case 1: return at + 1 + 4;
        case 3: return at + 1 + 16;
        default:
            if (request.size() <= at + 1) return std::nullopt;
            return at + 2 + request[at + 1];
        }
    };
    // Stays negative until the request is complete, which also keeps the target out of the poll.
    int target = -1;
    Bytes request;
    bool clientOpen = true;
    bool targetOpen = true;
    for (;;) {
        pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
        // Twenty seconds without an event on either side end the relay.
        if (::poll(fds, target < 0 ? 1 : 2, 20000) <= 0) break;
        uint8_t buffer[65536];
        if (clientOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) {
                clientOpen = false;
                // The client's end is passed on as a half-close, so the target can still finish
                // its answer. Before there is a target nothing is left to do.
                if (target >= 0) ::shutdown(target, SHUT_WR);
                else break;
            } else {
                writeAllBytes(client, server.receive(Bytes(buffer, buffer + n)));
                if (server.refused) break;
                // Taken out of the server, so that no byte is relayed twice.
                Bytes data = std::exchange(server.received, {});
                if (target < 0) {
                    // The request may be spread over several records, so it is gathered until its
                    // length is known and reached.
                    request.insert(request.end(), data.begin(), data.end());
                    const auto length = requestLength(request);
                    if (!length || request.size() < *length) continue;
                    // Here the index of the command, with the port behind it in big-endian: 0x01
                    // 0xBB is 443.
                    const std::size_t at = 18u + request[17];
                    const uint16_t port = static_cast<uint16_t>(request[at + 1] << 8 | request[at + 2]);
                    target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in address{};
                    address.sin_family = AF_INET;
                    address.sin_port = htons(port);
                    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    if (::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
                    // The response head, version and an empty add-ons length, must precede the
                    // target's first bytes.
                    writeAllBytes(client, server.send(Bytes{0, 0}));
                    // Payload sent along with the request goes to the target as the first data.
                    data.assign(request.begin() + static_cast<std::ptrdiff_t>(*length), request.end());
                }
                if (!data.empty()) writeAllBytes(target, data);
            }
        }
        if (target >= 0 && targetOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::read(target, buffer, sizeof buffer);
            if (n <= 0) {
                // The client may go on sending; the loop ends when both sides have finished.
                targetOpen = false;
                ::shutdown(client, SHUT_WR);
            } else {
                writeAllBytes(client, server.send(Bytes(buffer, buffer + n)));
            }
        }
        if (!clientOpen && !targetOpen) break;
    }
    // The client's socket is left open for the caller.
    if (target >= 0) ::close(target);
}

} // namespace muvelo::testsupport

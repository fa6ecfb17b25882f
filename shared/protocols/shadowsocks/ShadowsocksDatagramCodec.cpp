#include "shared/protocols/shadowsocks/ShadowsocksDatagramCodec.h"

#include "platform/crypto/AEAD.h"
#include "shared/protocols/shadowsocks/ShadowsocksError.h"

#include <algorithm>

namespace muvelo {

namespace {

using platform::crypto::ByteView;
using Family = ShadowsocksMethod::Family;
using Cipher = ShadowsocksMethod::Cipher;

constexpr std::size_t datagramHeader = 16;
constexpr std::size_t datagramXNonce = 24;
// Type, timestamp, client session ID, padding length.
constexpr std::size_t datagramServerBodyHead = 1 + 8 + 8 + 2;

bool datagramIsChaCha(ShadowsocksMethod method) { return method == ShadowsocksMethod::blake3ChaCha20Poly1305; }

ShadowsocksError datagramTooShort() { return ShadowsocksError::malformedDatagram("too short"); }

Bytes datagramRandom(const ProxyCodecEnvironment& environment, std::size_t count) {
    Bytes bytes = environment.randomBytes(static_cast<int64_t>(count));
    bytes.resize(count);
    return bytes;
}

} // namespace

bool ShadowsocksReplayWindow::seen(uint64_t packetID) const {
    return (bits_[(packetID / 64) % bits_.size()] >> (packetID % 64)) & 1u;
}

void ShadowsocksReplayWindow::mark(uint64_t packetID, bool value) {
    uint64_t& word = bits_[(packetID / 64) % bits_.size()];
    const uint64_t bit = uint64_t{1} << (packetID % 64);
    word = value ? (word | bit) : (word & ~bit);
}

bool ShadowsocksReplayWindow::check(uint64_t packetID) const {
    if (!highest_ || packetID > *highest_) return true;
    return *highest_ - packetID < size && !seen(packetID);
}

void ShadowsocksReplayWindow::record(uint64_t packetID) {
    if (!highest_) {
        highest_ = packetID;
        mark(packetID, true);
        return;
    }
    if (packetID > *highest_) {
        if (packetID - *highest_ >= size) {
            bits_.fill(0);
        } else {
            for (uint64_t id = *highest_ + 1; id < packetID; ++id) mark(id, false);
        }
        highest_ = packetID;
        mark(packetID, true);
        return;
    }
    if (*highest_ - packetID < size) mark(packetID, true);
}

ShadowsocksDatagramCodec::ShadowsocksDatagramCodec(ShadowsocksKeyMaterial material, ProxyCodecEnvironment environment,
                                                   std::array<uint8_t, 8> sessionID)
    : material_(std::move(material)), environment_(std::move(environment)), sessionID_(sessionID) {}

std::size_t ShadowsocksDatagramCodec::serverSessionCount() const {
    std::lock_guard guard(lock_);
    return serverSessions_.size();
}

Bytes ShadowsocksDatagramCodec::encapsulate(ByteView payload, const std::string& host, uint16_t port) {
    Bytes body = shadowsocks::address(host, port);
    const ShadowsocksMethod method = material_.method;
    switch (method.family()) {
    case Family::plain:
        body.insert(body.end(), payload.begin(), payload.end());
        return body;
    case Family::aead: {
        body.insert(body.end(), payload.begin(), payload.end());
        Bytes packet = datagramRandom(environment_, static_cast<std::size_t>(method.saltSize()));
        const Bytes nonce(static_cast<std::size_t>(method.nonceSize()), 0);
        const Bytes sealed =
            shadowsocks::seal(*method.cipher(), shadowsocks::classicSubkey(material_.userKey(), packet), nonce, body);
        packet.insert(packet.end(), sealed.begin(), sealed.end());
        return packet;
    }
    case Family::shadowsocks2022: {
        Bytes plain;
        plain.reserve(1 + 8 + 2 + body.size() + payload.size());
        plain.push_back(0);
        shadowsocks::appendBigEndian(plain, shadowsocks::unixSeconds(environment_.now()), 8);
        shadowsocks::appendBigEndian(plain, 0, 2);
        plain.insert(plain.end(), body.begin(), body.end());
        plain.insert(plain.end(), payload.begin(), payload.end());
        return encapsulate2022(std::move(plain));
    }
    }
    return {};
}

Bytes ShadowsocksDatagramCodec::encapsulate2022(Bytes body) {
    uint64_t packetID = 0;
    {
        std::lock_guard guard(lock_);
        packetID = nextPacketID_++;
    }
    Bytes header(sessionID_.begin(), sessionID_.end());
    shadowsocks::appendBigEndian(header, packetID, 8);

    if (datagramIsChaCha(material_.method)) {
        Bytes packet = datagramRandom(environment_, datagramXNonce);
        Bytes plain = header;
        plain.insert(plain.end(), body.begin(), body.end());
        const Bytes sealed = shadowsocks::seal(Cipher::xChaChaPoly, material_.userKey(), packet, plain);
        packet.insert(packet.end(), sealed.begin(), sealed.end());
        return packet;
    }

    std::optional<Bytes> packet = shadowsocks::aesBlockTransform(true, header, material_.keys.front());
    if (!packet) throw ShadowsocksError::invalidKey("the separate header could not be encrypted");
    for (std::size_t i = 0; i + 1 < material_.keys.size(); ++i) {
        Bytes identity = shadowsocks::identityHash(material_.keys[i + 1]);
        for (std::size_t b = 0; b < datagramHeader; ++b) identity[b] ^= header[b];
        std::optional<Bytes> sealedIdentity = shadowsocks::aesBlockTransform(true, identity, material_.keys[i]);
        if (!sealedIdentity) throw ShadowsocksError::invalidKey("an identity header could not be encrypted");
        packet->insert(packet->end(), sealedIdentity->begin(), sealedIdentity->end());
    }
    Bytes subkey;
    {
        std::lock_guard guard(lock_);
        if (!clientSubkey_) clientSubkey_ = shadowsocks::sessionSubkey2022(material_.userKey(), sessionID_);
        subkey = *clientSubkey_;
    }
    const Bytes sealed =
        shadowsocks::seal(Cipher::aesGCM, subkey, ByteView(header).subspan(4, 12), body);
    packet->insert(packet->end(), sealed.begin(), sealed.end());
    return std::move(*packet);
}

ShadowsocksDatagramCodec::Datagram ShadowsocksDatagramCodec::decapsulate(ByteView packet) {
    const ShadowsocksMethod method = material_.method;
    if (method.family() == Family::plain) {
        std::optional<shadowsocks::ReadAddress> source = shadowsocks::readAddress(packet, 0);
        if (!source) throw ShadowsocksError::malformedDatagram("its address does not read");
        return Datagram{Bytes(packet.begin() + static_cast<std::ptrdiff_t>(source->size), packet.end()),
                        std::move(source->host), source->port};
    }
    if (method.family() == Family::aead) {
        const auto saltSize = static_cast<std::size_t>(method.saltSize());
        if (packet.size() < saltSize + shadowsocks::tagSize) throw datagramTooShort();
        const Bytes nonce(static_cast<std::size_t>(method.nonceSize()), 0);
        const Bytes plain = shadowsocks::open(*method.cipher(),
                                              shadowsocks::classicSubkey(material_.userKey(), packet.first(saltSize)),
                                              nonce, packet.subspan(saltSize));
        std::optional<shadowsocks::ReadAddress> source = shadowsocks::readAddress(plain, 0);
        if (!source) throw ShadowsocksError::malformedDatagram("its address does not read");
        return Datagram{Bytes(plain.begin() + static_cast<std::ptrdiff_t>(source->size), plain.end()),
                        std::move(source->host), source->port};
    }
    if (datagramIsChaCha(method)) {
        if (packet.size() < datagramXNonce + datagramHeader + shadowsocks::tagSize) throw datagramTooShort();
        const Bytes plain = shadowsocks::open(Cipher::xChaChaPoly, material_.userKey(), packet.first(datagramXNonce),
                                              packet.subspan(datagramXNonce));
        if (plain.size() < datagramHeader) throw datagramTooShort();
        const uint64_t sessionKey = shadowsocks::readBigEndian(plain, 0, 8);
        const uint64_t packetID = shadowsocks::readBigEndian(plain, 8, 8);
        checkReplay(sessionKey, packetID, nullptr);
        Datagram datagram = serverBody(plain, datagramHeader);
        commit(sessionKey, packetID, std::nullopt);
        return datagram;
    }
    if (packet.size() < 2 * datagramHeader) throw datagramTooShort();
    std::optional<Bytes> header = shadowsocks::aesBlockTransform(false, packet.first(datagramHeader), material_.userKey());
    if (!header) throw datagramTooShort();
    const uint64_t sessionKey = shadowsocks::readBigEndian(*header, 0, 8);
    const uint64_t packetID = shadowsocks::readBigEndian(*header, 8, 8);
    std::optional<Bytes> subkey;
    checkReplay(sessionKey, packetID, &subkey);
    if (!subkey) subkey = shadowsocks::sessionSubkey2022(material_.userKey(), ByteView(*header).first(8));
    const Bytes plain = shadowsocks::open(Cipher::aesGCM, *subkey, ByteView(*header).subspan(4, 12),
                                          packet.subspan(datagramHeader));
    Datagram datagram = serverBody(plain, 0);
    commit(sessionKey, packetID, std::move(subkey));
    return datagram;
}

void ShadowsocksDatagramCodec::checkReplay(uint64_t sessionKey, uint64_t packetID, std::optional<Bytes>* subkey) const {
    std::lock_guard guard(lock_);
    const auto found = serverSessions_.find(sessionKey);
    if (found == serverSessions_.end()) return;
    if (!found->second.window.check(packetID)) throw ShadowsocksError::malformedDatagram("a replayed packet");
    if (subkey) *subkey = found->second.subkey;
}

ShadowsocksDatagramCodec::Datagram ShadowsocksDatagramCodec::serverBody(ByteView plain, std::size_t offset) const {
    if (plain.size() < offset + datagramServerBodyHead) throw datagramTooShort();
    const uint8_t type = plain[offset];
    if (type != 1)
        throw ShadowsocksError::malformedDatagram("its type is " + std::to_string(type) + ", not a reply");
    if (!shadowsocks::timestampAccepted(shadowsocks::readBigEndian(plain, offset + 1, 8), environment_.now()))
        throw ShadowsocksError::clockSkew();
    if (!std::equal(sessionID_.begin(), sessionID_.end(), plain.begin() + static_cast<std::ptrdiff_t>(offset + 9)))
        throw ShadowsocksError::malformedDatagram("it answers another session");
    const std::size_t padding = shadowsocks::readBigEndian(plain, offset + 17, 2);
    std::optional<shadowsocks::ReadAddress> source =
        shadowsocks::readAddress(plain, offset + datagramServerBodyHead + padding);
    if (!source) throw ShadowsocksError::malformedDatagram("its address does not read");
    const std::size_t start = offset + datagramServerBodyHead + padding + source->size;
    return Datagram{Bytes(plain.begin() + static_cast<std::ptrdiff_t>(start), plain.end()), std::move(source->host),
                    source->port};
}

void ShadowsocksDatagramCodec::commit(uint64_t sessionKey, uint64_t packetID, std::optional<Bytes> subkey) {
    const double now = environment_.now().timeIntervalSinceReferenceDate;
    std::lock_guard guard(lock_);
    auto [session, made] = serverSessions_.try_emplace(sessionKey);
    // A copy of the packet decrypted alongside this one may have been committed meanwhile.
    if (!made && !session->second.window.check(packetID)) throw ShadowsocksError::malformedDatagram("a replayed packet");
    if (made) session->second.subkey = std::move(subkey);
    session->second.window.record(packetID);
    session->second.lastSeen = now;
    if (serverSessions_.size() <= serverSessionLimit) return;
    auto oldest = std::min_element(serverSessions_.begin(), serverSessions_.end(),
                                   [](const auto& a, const auto& b) { return a.second.lastSeen < b.second.lastSeen; });
    serverSessions_.erase(oldest);
}

} // namespace muvelo

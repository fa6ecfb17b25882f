#include "shared/protocols/tls/ShadowTLS.h"

#include "platform/crypto/SecureBytes.h"
#include "platform/net/Endpoint.h"
#include "shared/protocols/tls/ShadowTLSError.h"
#include "platform/tls/TLS13Error.h"

#include <algorithm>

namespace muvelo {

namespace crypto = platform::crypto;

TLSBytes ShadowTLSWire::record(TLSByteView payload) {
    TLSBytes out = {applicationData, 0x03, 0x03, static_cast<uint8_t>(payload.size() >> 8),
                    static_cast<uint8_t>(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::array<uint8_t, 4> ShadowTLSHMAC::tag() const {
    const TLSBytes full = mac_.finalize();
    return {full[0], full[1], full[2], full[3]};
}

void ShadowTLSRecordReader::append(TLSByteView chunk) {
    if (offset > 0) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
        offset = 0;
    }
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
}

std::optional<TLSBytes> ShadowTLSRecordReader::next() {
    const std::size_t available = buffer.size() - offset;
    if (available < ShadowTLSWire::headerByteCount) return std::nullopt;
    const std::size_t length = std::size_t(buffer[offset + 3]) << 8 | buffer[offset + 4];
    const std::size_t whole = ShadowTLSWire::headerByteCount + length;
    if (available < whole) return std::nullopt;
    const auto first = buffer.begin() + static_cast<std::ptrdiff_t>(offset);
    TLSBytes out(first, first + static_cast<std::ptrdiff_t>(whole));
    offset += whole;
    return out;
}

namespace {

constexpr std::size_t tagStart = ShadowTLSWire::headerByteCount;
constexpr std::size_t taggedDataStart = ShadowTLSWire::headerByteCount + ShadowTLSWire::tagByteCount;

bool tagMatches(const std::array<uint8_t, 4>& tag, const TLSBytes& record) {
    return crypto::timingSafeEqual(tag, TLSByteView(record).subspan(tagStart, ShadowTLSWire::tagByteCount));
}

} // namespace

TLSBytes ShadowTLSV3HandshakeReader::unmask(TLSByteView payload) const {
    TLSBytes out(payload.begin(), payload.end());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= key[i % key.size()];
    return out;
}

TLSBytes ShadowTLSV3HandshakeReader::filter(const TLSBytes& record) {
    if (!chain || record.size() <= taggedDataStart) {
        serverProved = false;
        return record;
    }
    const TLSByteView masked = TLSByteView(record).subspan(taggedDataStart);
    chain->update(masked);
    if (!tagMatches(chain->tag(), record)) {
        serverProved = false;
        return record;
    }
    const TLSBytes payload = unmask(masked);
    TLSBytes out = {record[0], record[1], record[2], static_cast<uint8_t>(payload.size() >> 8),
                    static_cast<uint8_t>(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

TLSBytes ShadowTLSV3DataReader::read(const TLSBytes& record) {
    if (serverEnded) return {};
    const uint8_t type = record[0];
    if (type == ShadowTLSWire::alert) {
        serverEnded = true;
        return {};
    }
    if (type != ShadowTLSWire::applicationData) throw ShadowTLSError::unexpectedRecord(type);
    if (record[1] != 0x03 || record[2] != 0x03 || record.size() < taggedDataStart) throw ShadowTLSError::badRecordMAC();
    const TLSByteView data = TLSByteView(record).subspan(taggedDataStart);
    if (leftoverChain) {
        ShadowTLSHMAC late = *leftoverChain;
        late.update(data);
        if (tagMatches(late.tag(), record)) {
            leftoverChain = std::move(late);
            return {};
        }
        leftoverChain.reset();
    }
    serverChain.update(data);
    const std::array<uint8_t, 4> tag = serverChain.tag();
    serverChain.update(tag);
    if (!tagMatches(tag, record)) throw ShadowTLSError::badRecordMAC();
    return TLSBytes(data.begin(), data.end());
}

std::string ShadowTLSLayerSettings::trimmedServerName() const {
    const std::string& name = options.serverName;
    const std::size_t first = name.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return name.substr(first, name.find_last_not_of(" \t") - first + 1);
}

std::optional<std::string> ShadowTLSLayerSettings::helloServerName() const {
    const std::string name = trimmedServerName();
    std::string literal = name;
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
    if (platform::net::isIPAddressLiteral(literal)) return std::nullopt;
    return name;
}

TLSClientSettings ShadowTLSLayerSettings::verificationSettings() const {
    TLSClientSettings settings;
    settings.host = trimmedServerName();
    settings.options.serverName = settings.host;
    return settings;
}

TLS13ClientHello ShadowTLSLayerSettings::makeClientHello() const {
    const std::optional<std::string> name = helloServerName();
    TLS13ClientHello hello = TLS13ClientHello::make(name, makeKEMKey(), environment, TLS13ClientHello::defaultALPN());
    const Bytes sessionID = environment.randomBytes(TLS13ClientHello::sessionIDByteCount);
    if (sessionID.size() != TLS13ClientHello::sessionIDByteCount)
        throw ShadowTLSError::keyUnavailable("the random source gave too few bytes");
    std::copy(sessionID.begin(), sessionID.end(),
              hello.message.begin() + static_cast<std::ptrdiff_t>(TLS13ClientHello::sessionIDOffset));
    return hello;
}

void ShadowTLSLayerSettings::writeV3SessionID(TLSBytes& helloMessage, TLSByteView random28, TLSByteView password) {
    constexpr std::size_t at = TLS13ClientHello::sessionIDOffset;
    TLSBytes copy = helloMessage;
    std::copy(random28.begin(), random28.end(), copy.begin() + at);
    std::fill(copy.begin() + at + 28, copy.begin() + at + 32, 0);
    const TLSBytes mac = crypto::HMAC::authenticationCode(crypto::DigestAlgorithm::sha1, password, copy);
    std::copy(random28.begin(), random28.end(), helloMessage.begin() + at);
    std::copy(mac.begin(), mac.begin() + 4, helloMessage.begin() + at + 28);
}

std::pair<std::unique_ptr<TLS13Client>, std::shared_ptr<TLS13WebPKIAuthenticator>> ShadowTLSLayerSettings::makeClient(
    const TLS13PeerTrustEvaluation& evaluatePeerTrust) {
    if (options.password.empty()) throw ShadowTLSError::passwordMissing();
    if (trimmedServerName().empty()) throw ShadowTLSError::invalidServerName();
    std::optional<TLS13ClientHello> hello;
    {
        std::lock_guard guard(lock);
        hello = std::exchange(preparedHello, std::nullopt);
    }
    if (!hello) hello = makeClientHello();
    if (options.version == ShadowTLSVersion::v3) {
        const Bytes random = environment.randomBytes(28);
        if (random.size() != 28) throw ShadowTLSError::keyUnavailable("the random source gave too few bytes");
        const TLSBytes password(options.password.begin(), options.password.end());
        writeV3SessionID(hello->message, random, password);
    }
    auto authenticator =
        std::make_shared<TLS13WebPKIAuthenticator>(verificationSettings(), systemAnchors, evaluatePeerTrust);
    auto client = std::make_unique<TLS13Client>(std::move(*hello), authenticator, std::nullopt, uint64_t(16777216));
    return {std::move(client), std::move(authenticator)};
}

} // namespace muvelo

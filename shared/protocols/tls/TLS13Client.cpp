#include "shared/protocols/tls/TLS13Client.h"

#include "platform/crypto/Brotli.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace muvelo {

namespace crypto = platform::crypto;

namespace {

namespace HandshakeType {
constexpr uint8_t serverHello = 2;
constexpr uint8_t newSessionTicket = 4;
constexpr uint8_t encryptedExtensions = 8;
constexpr uint8_t certificate = 11;
constexpr uint8_t certificateRequest = 13;
constexpr uint8_t certificateVerify = 15;
constexpr uint8_t finished = 20;
constexpr uint8_t keyUpdate = 24;
constexpr uint8_t compressedCertificate = 25;
} // namespace HandshakeType

// The ServerHello.random that marks a HelloRetryRequest.
constexpr std::array<uint8_t, 32> helloRetryRandom = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

void putLength(TLSBytes& out, std::size_t value, std::size_t byteCount) {
    for (std::size_t i = byteCount; i > 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * (i - 1))));
}

TLSBytes handshakeMessage(uint8_t type, const TLSBytes& body) {
    TLSBytes message = {type};
    putLength(message, body.size(), 3);
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

// (type, body) pairs of a 2-byte-length extension block; a type seen twice is refused.
std::vector<std::pair<uint16_t, TLSByteView>> readExtensions(TLSReader block) {
    std::vector<std::pair<uint16_t, TLSByteView>> extensions;
    std::set<uint16_t> seen;
    while (!block.atEnd()) {
        const uint16_t type = block.readUInt16();
        TLSReader data = block.readVector(2);
        if (!seen.insert(type).second)
            throw TLS13Error::illegalParameter(TLS13Error::formatted("a second extension", type));
        extensions.emplace_back(type, data.readView(data.remaining()));
    }
    return extensions;
}

} // namespace

TLS13Client::TLS13Client(TLS13ClientHello hello, std::shared_ptr<TLS13ServerAuthenticator> authenticator,
                         std::optional<TLS13ClientIdentity> clientIdentity, uint64_t recordsPerKey)
    : hello_(std::move(hello)),
      authenticator_(std::move(authenticator)),
      clientIdentity_(std::move(clientIdentity)),
      recordsPerKey_(recordsPerKey) {}

TLSBytes TLS13Client::start() {
    if (stage_ != Stage::notStarted) throw TLS13Error::unexpectedMessage("a second start");
    stage_ = Stage::serverHello;
    helloTranscript_ = hello_.message;
    return writer_.write(TLS13ContentType::handshake, hello_.message, 0x0301);
}

void TLS13Client::receive(TLSByteView bytes) {
    if (stage_ == Stage::failed || peerClosed_) return;
    reader_.receive(bytes);
}

std::optional<TLS13Client::Event> TLS13Client::nextEvent() {
    for (;;) {
        if (!events_.empty()) {
            Event event = std::move(events_.front());
            events_.pop_front();
            return event;
        }
        if (pendingFailure_) std::rethrow_exception(std::exchange(pendingFailure_, nullptr));
        if (stage_ == Stage::notStarted || stage_ == Stage::failed || peerClosed_) return std::nullopt;
        try {
            std::optional<TLS13Record> record = reader_.next();
            if (!record) return std::nullopt;
            handleRecord(*record);
        } catch (...) {
            stage_ = Stage::failed;
            throw;
        }
    }
}

bool TLS13Client::receiveApplicationData(TLSBytes& bytes) {
    if (stage_ != Stage::established || peerClosed_ || pendingFailure_ || !events_.empty() ||
        !handshakeBuffer_.empty() || reader_.holdsWholeRecord())
        return false;
    std::size_t gathered = 0;  // application data at the front of `bytes`
    std::size_t at = 0;        // the first byte not yet taken
    // A record of another kind is handled as nextEvent would, and ends the pass: it may change the
    // keys or end the stream for what follows it.
    bool stopped = false;
    const auto handleOther = [this, &stopped](const TLS13RecordInPlace& opened) {
        TLS13Record record{opened.contentType, TLSBytes(opened.content.begin(), opened.content.end()), opened.isProtected};
        stopped = true;
        handleRecord(record);
    };
    try {
        if (reader_.bufferedByteCount() > 0) {
            TLSByteView rest(bytes);
            std::optional<TLS13RecordInPlace> front = reader_.completeFront(rest);
            at = bytes.size() - rest.size();
            if (!front) {
                bytes.clear();
                return true;
            }
            if (front->contentType != TLS13ContentType::applicationData) {
                handleOther(*front);
            } else {
                const std::size_t size = front->content.size();
                // The record's data goes first; where it is longer than the bytes it took from the front,
                // the rest moves up once to make room.
                if (size > at) {
                    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), size - at, 0);
                    at = size;
                }
                std::copy(front->content.begin(), front->content.end(), bytes.begin());
                gathered = size;
            }
        }
        while (!stopped && at < bytes.size()) {
            const std::span<uint8_t> rest(bytes.data() + at, bytes.size() - at);
            const std::size_t length = reader_.frontRecordLength(rest);
            if (length == 0) break;
            const TLS13RecordInPlace record = reader_.open(rest.first(length));
            at += length;
            if (record.contentType != TLS13ContentType::applicationData) {
                handleOther(record);
                break;
            }
            std::memmove(bytes.data() + gathered, record.content.data(), record.content.size());
            gathered += record.content.size();
        }
    } catch (...) {
        stage_ = Stage::failed;
        if (gathered == 0) throw;
        pendingFailure_ = std::current_exception();
        bytes.resize(gathered);
        return true;
    }
    if (at < bytes.size()) receive(TLSByteView(bytes).subspan(at));
    bytes.resize(gathered);
    return true;
}

void TLS13Client::handleRecord(TLS13Record& record) {
    const uint8_t type = record.contentType;
    if (!handshakeBuffer_.empty() && type != TLS13ContentType::handshake)
        throw TLS13Error::unexpectedMessage("a record of type " + std::to_string(type) + " inside a handshake message");
    switch (type) {
    case TLS13ContentType::changeCipherSpec: {
        const bool inHandshake = stage_ >= Stage::serverHello && stage_ <= Stage::finished;
        if (record.isProtected || record.payload != TLSBytes{1} || !inHandshake)
            throw TLS13Error::unexpectedMessage("ChangeCipherSpec");
        return;
    }
    case TLS13ContentType::alert: handleAlert(record.payload); return;
    case TLS13ContentType::handshake: {
        if (record.payload.empty()) throw TLS13Error::malformed("an empty handshake record");
        handshakeBuffer_.insert(handshakeBuffer_.end(), record.payload.begin(), record.payload.end());
        while (handshakeBuffer_.size() >= 4 && stage_ != Stage::failed) {
            const uint8_t messageType = handshakeBuffer_[0];
            const std::size_t length =
                (std::size_t(handshakeBuffer_[1]) << 16) | (std::size_t(handshakeBuffer_[2]) << 8) | handshakeBuffer_[3];
            const bool certificateMessage =
                messageType == HandshakeType::certificate || messageType == HandshakeType::compressedCertificate;
            if (length > (certificateMessage ? maxCertificateMessage : maxHandshakeMessage))
                throw TLS13Error::handshakeMessageTooLong(length);
            if (handshakeBuffer_.size() < 4 + length) return;
            const TLSBytes message(handshakeBuffer_.begin(), handshakeBuffer_.begin() + static_cast<std::ptrdiff_t>(4 + length));
            handshakeBuffer_.erase(handshakeBuffer_.begin(), handshakeBuffer_.begin() + static_cast<std::ptrdiff_t>(4 + length));
            handleMessage(messageType, TLSByteView(message).subspan(4), message);
        }
        return;
    }
    case TLS13ContentType::applicationData:
        if (stage_ != Stage::established) throw TLS13Error::unexpectedMessage("application data during the handshake");
        if (!record.payload.empty()) events_.push_back(Event{Event::Kind::data, std::move(record.payload)});
        return;
    default: throw TLS13Error::unexpectedMessage("record of type " + std::to_string(type));
    }
}

void TLS13Client::handleAlert(const TLSBytes& payload) {
    if (payload.size() != 2) throw TLS13Error::malformed("alert");
    const uint8_t description = payload[1];
    if (description == 90) return;  // user_canceled
    if (description == 0 && stage_ == Stage::established) {
        peerClosed_ = true;
        events_.push_back(Event{Event::Kind::closeNotify, {}});
        return;
    }
    throw TLS13Error::alertReceived(description);
}

void TLS13Client::handleMessage(uint8_t type, TLSByteView body, TLSByteView message) {
    switch (stage_) {
    case Stage::serverHello:
        if (type == HandshakeType::serverHello) return handleServerHello(body, message);
        break;
    case Stage::encryptedExtensions:
        if (type == HandshakeType::encryptedExtensions) {
            handleEncryptedExtensions(body);
            addToTranscript(message);
            stage_ = Stage::certificate;
            return;
        }
        break;
    case Stage::certificate:
        if (type == HandshakeType::certificateRequest && !certificateRequest_) {
            handleCertificateRequest(body);
            addToTranscript(message);
            return;
        }
        if (type == HandshakeType::certificate || type == HandshakeType::compressedCertificate) {
            if (type == HandshakeType::certificate) handleCertificate(body);
            else handleCompressedCertificate(body);
            addToTranscript(message);
            stage_ = Stage::certificateVerify;
            return;
        }
        break;
    case Stage::certificateVerify:
        if (type == HandshakeType::certificateVerify) {
            handleCertificateVerify(body);
            addToTranscript(message);
            stage_ = Stage::finished;
            return;
        }
        break;
    case Stage::finished:
        if (type == HandshakeType::finished) return handleFinished(body, message);
        break;
    case Stage::established:
        if (type == HandshakeType::newSessionTicket) return;
        if (type == HandshakeType::keyUpdate) return handleKeyUpdate(body);
        break;
    case Stage::notStarted:
    case Stage::failed: break;
    }
    throw TLS13Error::unexpectedMessage("handshake message " + std::to_string(type));
}

void TLS13Client::handleServerHello(TLSByteView body, TLSByteView message) {
    TLSReader reader(body, "ServerHello");
    const uint16_t legacyVersion = reader.readUInt16();
    const TLSByteView random = reader.readView(32);
    if (std::equal(random.begin(), random.end(), helloRetryRandom.begin())) throw TLS13Error::helloRetryRequest();
    TLSReader sessionIDReader = reader.readVector(1);
    const TLSByteView sessionID = sessionIDReader.readView(sessionIDReader.remaining());
    const uint16_t suiteCode = reader.readUInt16();
    const uint8_t compression = reader.readByte();
    std::vector<std::pair<uint16_t, TLSByteView>> extensions;
    if (!reader.atEnd()) {
        extensions = readExtensions(reader.readVector(2));
        if (!reader.atEnd()) throw TLS13Error::malformed("ServerHello");
    }

    auto find = [&](uint16_t type) -> std::optional<TLSByteView> {
        for (const auto& [t, data] : extensions)
            if (t == type) return data;
        return std::nullopt;
    };
    const std::optional<TLSByteView> versions = find(43);
    if (!versions) {
        static constexpr uint8_t sentinel[] = {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44};
        const bool marked = std::equal(sentinel, sentinel + 7, random.begin() + 24) && random[31] <= 1;
        throw TLS13Error::olderVersion(marked);
    }
    if (versions->size() != 2) throw TLS13Error::malformed("ServerHello");
    const uint16_t version = static_cast<uint16_t>((*versions)[0] << 8 | (*versions)[1]);
    if (version != 0x0304) throw TLS13Error::illegalParameter(TLS13Error::formatted("version", version));
    std::optional<uint16_t> group;
    TLSByteView share;
    for (const auto& [type, data] : extensions) {
        if (type == 43) continue;
        if (type != 51) throw TLS13Error::unsupportedExtension(type);
        TLSReader keyShare(data, "ServerHello");
        group = keyShare.readUInt16();
        TLSReader key = keyShare.readVector(2);
        share = key.readView(key.remaining());
        if (!keyShare.atEnd()) throw TLS13Error::malformed("ServerHello");
    }
    if (legacyVersion != 0x0303) throw TLS13Error::illegalParameter(TLS13Error::formatted("legacy_version", legacyVersion));
    const TLSByteView ownSessionID =
        TLSByteView(hello_.message).subspan(TLS13ClientHello::sessionIDOffset, TLS13ClientHello::sessionIDByteCount);
    if (!std::equal(sessionID.begin(), sessionID.end(), ownSessionID.begin(), ownSessionID.end()))
        throw TLS13Error::illegalParameter("a session id that is not the client's");
    const std::optional<TLS13CipherSuite> suite = TLS13Suites::fromCode(suiteCode);
    if (!suite) throw TLS13Error::illegalParameter(TLS13Error::formatted("cipher suite", suiteCode));
    if (compression != 0) throw TLS13Error::illegalParameter("compression " + std::to_string(compression));
    if (!group) throw TLS13Error::illegalParameter("no key share");
    const bool offered = *group == TLS13ClientHello::x25519Group ||
                         (*group == TLS13ClientHello::hybridGroup && hello_.kemKey);
    if (!offered) throw TLS13Error::illegalParameter(TLS13Error::formatted("group", *group));

    const bool wide = TLS13Suites::usesSHA384(*suite);
    transcript_.emplace(wide);
    transcript_->update(helloTranscript_);
    transcript_->update(message);
    helloTranscript_.clear();
    schedule_.emplace(*suite);
    schedule_->deriveHandshakeSecrets(sharedSecret(*group, share), transcript_->current());
    if (!handshakeBuffer_.empty())
        throw TLS13Error::unexpectedMessage("handshake data after the ServerHello in its record");
    reader_.setKeys(TLS13TrafficKeys(*suite, schedule_->serverHandshakeSecret()));
    writer_.setKeys(TLS13TrafficKeys(*suite, schedule_->clientHandshakeSecret()));
    std::array<uint8_t, 32> serverRandom{};
    std::copy(random.begin(), random.end(), serverRandom.begin());
    negotiated_ = Negotiated{*suite, *group, serverRandom, std::nullopt};
    stage_ = Stage::encryptedExtensions;
}

crypto::SecureBytes TLS13Client::sharedSecret(uint16_t group, TLSByteView share) const {
    auto agree = [](const crypto::X25519::PrivateKey& key, TLSByteView peer) {
        if (peer.size() != crypto::X25519::keyByteCount)
            throw TLS13Error::illegalParameter("an X25519 share that gives no secret");
        crypto::X25519::Agreement agreement = key.sharedSecret(peer);
        if (agreement.outcome != crypto::X25519::Agreement::Outcome::ok)
            throw TLS13Error::illegalParameter("an X25519 share that gives no secret");
        return std::move(agreement.sharedSecret);
    };
    if (group == TLS13ClientHello::x25519Group) return agree(hello_.x25519Key, share);

    constexpr std::size_t ciphertextSize = crypto::MLKEM768::ciphertextByteCount;
    if (!hello_.kemKey || !hello_.hybridX25519Key || share.size() != ciphertextSize + 32)
        throw TLS13Error::illegalParameter("an X25519MLKEM768 share of " + std::to_string(share.size()) + " bytes");
    crypto::SecureBytes secret;
    try {
        secret = hello_.kemKey->decapsulate(share.first(ciphertextSize));
    } catch (const std::exception&) {
        throw TLS13Error::illegalParameter("an ML-KEM ciphertext refused");
    }
    const crypto::SecureBytes x25519 = agree(*hello_.hybridX25519Key, share.subspan(ciphertextSize));
    secret.append(x25519);
    return secret;
}

void TLS13Client::handleEncryptedExtensions(TLSByteView body) {
    TLSReader reader(body, "EncryptedExtensions");
    TLSReader block = reader.readVector(2);
    if (!reader.atEnd()) throw TLS13Error::malformed("EncryptedExtensions");
    for (const auto& [type, data] : readExtensions(block)) {
        switch (type) {
        case 0:
            if (!data.empty()) throw TLS13Error::malformed("EncryptedExtensions");
            break;
        case 51764: {
            TLSReader outer(data, "EncryptedExtensions");
            TLSReader list = outer.readVector(2);
            if (!outer.atEnd() || list.atEnd()) throw TLS13Error::malformed("EncryptedExtensions");
            while (!list.atEnd()) {
                const TLSReader entry = list.readVector(1);
                if (entry.remaining() < 1 || entry.remaining() > 32) throw TLS13Error::malformed("EncryptedExtensions");
            }
            break;
        }
        case 16: {
            TLSReader outer(data, "EncryptedExtensions");
            TLSReader list = outer.readVector(2);
            TLSReader protocol = list.readVector(1);
            if (!outer.atEnd() || !list.atEnd()) throw TLS13Error::malformed("EncryptedExtensions");
            TLSBytes chosen = protocol.read(protocol.remaining());
            if (std::find(hello_.alpnProtocols.begin(), hello_.alpnProtocols.end(), chosen) == hello_.alpnProtocols.end())
                throw TLS13Error::illegalParameter("an ALPN protocol not offered");
            negotiated_->alpn = std::move(chosen);
            break;
        }
        case 10:
        case 17613:
        case 65037: break;
        default: throw TLS13Error::unsupportedExtension(type);
        }
    }
}

void TLS13Client::handleCertificateRequest(TLSByteView body) {
    TLSReader reader(body, "CertificateRequest");
    if (!reader.readVector(1).atEnd())
        throw TLS13Error::illegalParameter("a certificate request context in the handshake");
    TLSReader block = reader.readVector(2);
    if (!reader.atEnd()) throw TLS13Error::malformed("CertificateRequest");
    std::optional<std::vector<uint16_t>> schemes;
    for (const auto& [type, data] : readExtensions(block)) {
        if (type != 13) continue;
        TLSReader outer(data, "CertificateRequest");
        TLSReader list = outer.readVector(2);
        if (!outer.atEnd() || list.remaining() % 2 != 0) throw TLS13Error::malformed("CertificateRequest");
        if (list.atEnd()) throw TLS13Error::malformed("CertificateRequest's signature_algorithms");
        schemes.emplace();
        while (!list.atEnd()) schemes->push_back(list.readUInt16());
    }
    if (!schemes) throw TLS13Error::missingExtension("CertificateRequest");
    certificateRequest_ = std::move(schemes);
}

void TLS13Client::handleCertificate(TLSByteView body) {
    TLSReader reader(body, "Certificate");
    if (!reader.readVector(1).atEnd()) throw TLS13Error::illegalParameter("a certificate request context");
    TLSReader list = reader.readVector(3);
    if (!reader.atEnd()) throw TLS13Error::malformed("Certificate");
    if (list.atEnd()) throw TLS13Error::malformed("an empty certificate list");
    std::vector<TLSBytes> certificates;
    while (!list.atEnd()) {
        TLSReader der = list.readVector(3);
        if (der.atEnd()) throw TLS13Error::malformed("an empty certificate");
        TLSBytes certificate = der.read(der.remaining());
        for (const auto& [type, data] : readExtensions(list.readVector(2))) {
            if (type == 51764) {
                if (!certificates.empty()) throw TLS13Error::illegalParameter("trust_anchors after the first certificate entry");
                if (!data.empty()) throw TLS13Error::malformed("Certificate");
            } else if (type != 5 && type != 18) {
                throw TLS13Error::unsupportedExtension(type);
            }
        }
        certificates.push_back(std::move(certificate));
    }
    certificates_ = std::move(certificates);
}

void TLS13Client::handleCompressedCertificate(TLSByteView body) {
    TLSReader reader(body, "CompressedCertificate");
    const uint16_t algorithm = reader.readUInt16();
    const uint64_t uncompressedLength = reader.readNumber(3);
    TLSReader compressed = reader.readVector(3);
    if (!reader.atEnd() || compressed.atEnd()) throw TLS13Error::malformed("CompressedCertificate");
    if (algorithm != 2) throw TLS13Error::illegalParameter(TLS13Error::formatted("certificate compression", algorithm));
    if (uncompressedLength > maxCertificateMessage) throw TLS13Error::handshakeMessageTooLong(uncompressedLength);
    const std::optional<TLSBytes> decoded =
        crypto::brotliDecode(compressed.readView(compressed.remaining()), static_cast<std::size_t>(uncompressedLength));
    if (!decoded) throw TLS13Error::badCompressedCertificate();
    handleCertificate(*decoded);
    receivedCompressedCertificate_ = true;
}

void TLS13Client::handleCertificateVerify(TLSByteView body) {
    TLSReader reader(body, "CertificateVerify");
    const uint16_t scheme = reader.readUInt16();
    TLSReader signature = reader.readVector(2);
    if (!reader.atEnd()) throw TLS13Error::malformed("CertificateVerify");
    if (!transcript_) throw TLS13Error::unexpectedMessage("CertificateVerify");
    if (!authenticator_) throw TLS13Error::notAuthenticated("no authenticator");
    authenticator_->authenticate(certificates_, scheme, signature.readView(signature.remaining()), transcript_->current());
}

void TLS13Client::handleFinished(TLSByteView body, TLSByteView message) {
    if (!schedule_ || !transcript_) throw TLS13Error::unexpectedMessage("Finished");
    const bool wide = TLS13Suites::usesSHA384(schedule_->suite());
    const TLSBytes expected = TLS13KeySchedule::finishedMAC(schedule_->serverHandshakeSecret(), transcript_->current(), wide);
    if (!crypto::timingSafeEqual(expected, body)) throw TLS13Error::finishedMismatch();
    addToTranscript(message);
    if (!handshakeBuffer_.empty())
        throw TLS13Error::unexpectedMessage("handshake data after the server's Finished in its record");
    schedule_->deriveApplicationSecrets(transcript_->current());

    TLSBytes flight = certificateRequest_ ? clientCertificateMessages() : TLSBytes{};
    const TLSBytes finished = handshakeMessage(
        HandshakeType::finished,
        TLS13KeySchedule::finishedMAC(schedule_->clientHandshakeSecret(), transcript_->current(), wide));
    flight.insert(flight.end(), finished.begin(), finished.end());

    TLS13RecordWriter plain;
    TLSBytes output = plain.write(TLS13ContentType::changeCipherSpec, TLSBytes{1});
    const TLSBytes protectedFlight = writer_.write(TLS13ContentType::handshake, flight);
    output.insert(output.end(), protectedFlight.begin(), protectedFlight.end());

    reader_.setKeys(TLS13TrafficKeys(schedule_->suite(), schedule_->serverApplicationSecret()));
    writer_.setKeys(TLS13TrafficKeys(schedule_->suite(), schedule_->clientApplicationSecret()));
    stage_ = Stage::established;
    events_.push_back(Event{Event::Kind::send, std::move(output)});
    events_.push_back(Event{Event::Kind::established, {}});
}

TLSBytes TLS13Client::clientCertificateMessages() {
    std::optional<uint16_t> scheme;
    if (clientIdentity_) scheme = clientIdentity_->chooseScheme(*certificateRequest_);
    TLSBytes entries;
    if (scheme) {
        for (const TLSBytes& der : clientIdentity_->certificateChain()) {
            putLength(entries, der.size(), 3);
            entries.insert(entries.end(), der.begin(), der.end());
            entries.insert(entries.end(), {0, 0});
        }
    }
    TLSBytes certificateBody = {0};
    putLength(certificateBody, entries.size(), 3);
    certificateBody.insert(certificateBody.end(), entries.begin(), entries.end());
    TLSBytes messages = handshakeMessage(HandshakeType::certificate, certificateBody);
    addToTranscript(messages);
    if (!scheme) return messages;

    const TLSBytes signature = clientIdentity_->sign(clientCertificateVerifyContent(transcript_->current()), *scheme);
    TLSBytes verifyBody;
    putLength(verifyBody, *scheme, 2);
    putLength(verifyBody, signature.size(), 2);
    verifyBody.insert(verifyBody.end(), signature.begin(), signature.end());
    const TLSBytes verify = handshakeMessage(HandshakeType::certificateVerify, verifyBody);
    addToTranscript(verify);
    messages.insert(messages.end(), verify.begin(), verify.end());
    presentedClientCertificate_ = true;
    return messages;
}

void TLS13Client::handleKeyUpdate(TLSByteView body) {
    if (body.size() != 1) throw TLS13Error::malformed("KeyUpdate");
    if (body[0] > 1) throw TLS13Error::illegalParameter("KeyUpdate request " + std::to_string(body[0]));
    if (!handshakeBuffer_.empty()) throw TLS13Error::unexpectedMessage("handshake data after a KeyUpdate in its record");
    if (!schedule_ || !reader_.keys()) throw TLS13Error::unexpectedMessage("KeyUpdate");
    reader_.setKeys(reader_.keys()->next());
    if (body[0] == 1 && !closed_) events_.push_back(Event{Event::Kind::send, keyUpdateRecord()});
}

TLSBytes TLS13Client::keyUpdateRecord() {
    if (!writer_.keys()) throw TLS13Error::notWritable();
    TLSBytes record = writer_.write(TLS13ContentType::handshake, TLSBytes{HandshakeType::keyUpdate, 0, 0, 1, 0});
    writer_.setKeys(writer_.keys()->next());
    return record;
}

TLSBytes TLS13Client::write(TLSByteView data) {
    if (stage_ != Stage::established || closed_) throw TLS13Error::notWritable();
    TLSBytes out;
    const std::size_t pieces = data.empty() ? 1 : (data.size() + TLS13RecordLimits::plaintext - 1) / TLS13RecordLimits::plaintext;
    out.reserve(data.size() + pieces * (TLS13RecordLimits::headerByteCount + 1 + TLS13Suites::tagByteCount));
    std::size_t offset = 0;
    do {
        const std::size_t length = std::min(data.size() - offset, TLS13RecordLimits::plaintext);
        if (writer_.keys()->sequence() >= recordsPerKey_) {
            const TLSBytes update = keyUpdateRecord();
            out.insert(out.end(), update.begin(), update.end());
        }
        writer_.append(TLS13ContentType::applicationData, data.subspan(offset, length), out);
        offset += length;
    } while (offset < data.size());
    return out;
}

TLSBytes TLS13Client::closeNotifyRecord() {
    if (stage_ != Stage::established || closed_) return {};
    closed_ = true;
    try {
        return writer_.write(TLS13ContentType::alert, TLSBytes{1, 0});
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<TLSBytes> TLS13Client::alertRecord(const TLS13Error& error) {
    const std::optional<uint8_t> description = error.alert();
    if (closed_ || !description) return std::nullopt;
    closed_ = true;
    try {
        return writer_.write(TLS13ContentType::alert, TLSBytes{2, *description});
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace muvelo

#include "shared/transport/ShadowTLSLayer.h"

#include "platform/crypto/Digest.h"
#include "shared/protocols/tls/ShadowTLSError.h"
#include "platform/tls/TLS13Error.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "shared/transport/TLSPeerVerification.h"

#include <algorithm>

namespace muvelo {

namespace {

constexpr uint8_t serverChainLabel = 'S';
constexpr uint8_t clientChainLabel = 'C';

ShadowTLSHMAC labelledChain(TLSByteView password, TLSByteView serverRandom, uint8_t label) {
    ShadowTLSHMAC chain(password);
    chain.update(serverRandom);
    chain.update(TLSByteView(&label, 1));
    return chain;
}

void append(TLSBytes& to, TLSByteView bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

} // namespace

ShadowTLSLayer::ShadowTLSLayer(std::shared_ptr<ShadowTLSLayerSettings> settings)
    : settings_(std::move(settings)),
      password_(settings_->options.password.begin(), settings_->options.password.end()) {
    handshakeReader_.password = password_;
}

void ShadowTLSLayer::start(ProxyLayerStack& stack, int index) {
    try {
        auto [client, authenticator] = settings_->makeClient(&TLSPeerVerification::verify);
        client_ = std::move(client);
        authenticator_ = std::move(authenticator);
        if (!isV3()) handshakeHash_.emplace(password_);
        stack.emitOutbound(client_->start(), index);
    } catch (...) {
        fail(mapHandshakeError(std::current_exception(), authenticator_.get()), stack);
    }
}

void ShadowTLSLayer::firstWriteWindowElapsed(ProxyLayerStack& stack, int) {
    if (phase_ == Phase::muddling) fail(std::make_exception_ptr(ShadowTLSError::notAuthenticated()), stack);
}

void ShadowTLSLayer::handleOutbound(Bytes data, ProxyLayerStack& stack, int index) {
    if (failed_) return;
    switch (phase_) {
    case Phase::handshake: append(held_, data); return;
    case Phase::muddling: return;  // never leaves an unproved session
    case Phase::data: sendData(data, stack, index); return;
    }
}

void ShadowTLSLayer::handleInbound(Bytes chunk, ProxyLayerStack& stack, int index) {
    if (failed_) return;
    TLSBytes output;
    try {
        if (phase_ == Phase::handshake && handshakeHash_) handshakeHash_->update(chunk);
        reader_.append(chunk);
        while (std::optional<TLSBytes> record = reader_.next()) {
            switch (phase_) {
            case Phase::handshake: handleHandshakeRecord(*record, stack, index); break;
            case Phase::muddling: muddle(*record); break;
            case Phase::data: append(output, isV3() ? dataReader_->read(*record) : readV2Record(*record)); break;
            }
            if (failed_) return;
        }
    } catch (...) {
        switch (phase_) {
        case Phase::muddling: fail(std::make_exception_ptr(ShadowTLSError::notAuthenticated()), stack); return;
        case Phase::data: fail(std::current_exception(), stack); return;
        case Phase::handshake:
            try {
                throw;
            } catch (const TLS13Error& error) {
                if (client_) {
                    if (std::optional<TLSBytes> alert = client_->alertRecord(error)) stack.emitOutbound(*alert, index);
                }
            } catch (...) {
            }
            fail(mapHandshakeError(std::current_exception(), authenticator_.get()), stack);
            return;
        }
    }
    if (!output.empty()) stack.emitInbound(std::move(output), index, false);
}

void ShadowTLSLayer::handleHandshakeRecord(const TLSBytes& record, ProxyLayerStack& stack, int index) {
    if (isV3() && record[0] == ShadowTLSWire::applicationData) client_->receive(handshakeReader_.filter(record));
    else client_->receive(record);
    TLSBytes collected;
    while (phase_ == Phase::handshake) {
        std::optional<TLS13Client::Event> event = client_->nextEvent();
        if (!event) break;
        switch (event->kind) {
        case TLS13Client::Event::Kind::send: append(collected, event->bytes); break;
        case TLS13Client::Event::Kind::established:
            // Version 2 keeps the client's Finished back until the first data can go with it.
            if (isV3()) stack.emitOutbound(std::exchange(collected, {}), index);
            else append(finishedFlight_, std::exchange(collected, {}));
            finishHandshake(stack, index);
            break;
        case TLS13Client::Event::Kind::data:
        case TLS13Client::Event::Kind::closeNotify: break;
        }
    }
    if (!collected.empty() && !failed_) stack.emitOutbound(std::move(collected), index);
    if (isV3() && !handshakeReader_.chain && client_ && client_->negotiated()) {
        const auto& serverRandom = client_->negotiated()->serverRandom;
        handshakeReader_.chain.emplace(password_);
        handshakeReader_.chain->update(serverRandom);
        handshakeReader_.key = maskKey(password_, serverRandom);
    }
}

void ShadowTLSLayer::finishHandshake(ProxyLayerStack& stack, int index) {
    if (isV3()) {
        const auto& negotiated = client_->negotiated();
        if (!handshakeReader_.serverProved || !handshakeReader_.chain || !negotiated) return beginMuddling(stack, index);
        dataReader_.emplace(ShadowTLSV3DataReader{*handshakeReader_.chain,
                                                  labelledChain(password_, negotiated->serverRandom, serverChainLabel),
                                                  false});
        clientChain_ = labelledChain(password_, negotiated->serverRandom, clientChainLabel);
    } else {
        if (handshakeHash_) {
            const TLSBytes value = handshakeHash_->value();
            firstRecordTag_ = TLSBytes(value.begin(), value.begin() + 8);
        }
        handshakeHash_.reset();
    }
    const bool compressed = client_->receivedCompressedCertificate();
    if (isV3()) client_.reset();
    else leftoverFilter_ = std::move(client_);
    phase_ = Phase::data;
    const std::shared_ptr<ProxyLayerRecord>& record = settings_->record ? settings_->record : stack.record();
    if (record) record->setShadowTLSHandshake(ShadowTLSHandshake{settings_->options.version, compressed});
    const TLSBytes held = std::exchange(held_, {});
    sendData(held, stack, index);
    if (!failed_) stack.handshakeCompleted(index);
}

void ShadowTLSLayer::beginMuddling(ProxyLayerStack& stack, int index) {
    phase_ = Phase::muddling;
    held_.clear();
    if (!client_) return fail(std::make_exception_ptr(ShadowTLSError::notAuthenticated()), stack);
    try {
        const std::string request = coverRequest(settings_->options.serverName, settings_->environment.randomBytes(64));
        stack.emitOutbound(client_->write(TLSBytes(request.begin(), request.end())), index);
    } catch (...) {
        return fail(std::make_exception_ptr(ShadowTLSError::notAuthenticated()), stack);
    }
    stack.armWindow(index, muddlingWindowMilliseconds);
}

void ShadowTLSLayer::muddle(const TLSBytes& record) {
    client_->receive(record);
    while (std::optional<TLS13Client::Event> event = client_->nextEvent()) {
        if (event->kind == TLS13Client::Event::Kind::closeNotify) throw ShadowTLSError::notAuthenticated();
    }
}

void ShadowTLSLayer::sendData(TLSByteView data, ProxyLayerStack& stack, int index) {
    if (data.empty()) return;
    if (isV3()) return stack.emitOutbound(frameV3(*clientChain_, data), index);
    TLSBytes out = std::exchange(finishedFlight_, {});
    append(out, frameV2(firstRecordTag_, data));
    stack.emitOutbound(std::move(out), index);
}

TLSBytes ShadowTLSLayer::readV2Record(const TLSBytes& record) {
    if (leftoverFilter_) {
        try {
            leftoverFilter_->receive(record);
            bool closed = false;
            while (std::optional<TLS13Client::Event> event = leftoverFilter_->nextEvent()) {
                if (event->kind == TLS13Client::Event::Kind::closeNotify) closed = true;
            }
            if (closed) leftoverFilter_.reset();
            return {};
        } catch (const TLS13Error& error) {
            // The handshake server refusing the tagged record: the server in between is no ShadowTLS
            // server with this password.
            if (error.errorCase() == TLS13Error::Case::alertReceived) throw ShadowTLSError::notAuthenticated();
            leftoverFilter_.reset();
        } catch (...) {
            leftoverFilter_.reset();
        }
    }
    if (record[0] != ShadowTLSWire::applicationData) throw ShadowTLSError::unexpectedRecord(record[0]);
    return TLSBytes(record.begin() + ShadowTLSWire::headerByteCount, record.end());
}

void ShadowTLSLayer::fail(std::exception_ptr error, ProxyLayerStack& stack) {
    if (failed_) return;
    failed_ = true;
    held_.clear();
    const std::shared_ptr<ProxyLayerRecord>& record = settings_->record ? settings_->record : stack.record();
    if (record) record->recordFailure(error);
    stack.fail();
}

TLSBytes ShadowTLSLayer::frameV3(ShadowTLSHMAC& clientChain, TLSByteView data) {
    TLSBytes out;
    for (std::size_t at = 0; at < data.size(); at += v3ChunkLimit) {
        const TLSByteView chunk = data.subspan(at, std::min(v3ChunkLimit, data.size() - at));
        clientChain.update(chunk);
        const std::array<uint8_t, 4> tag = clientChain.tag();
        clientChain.update(tag);
        TLSBytes payload(tag.begin(), tag.end());
        append(payload, chunk);
        append(out, ShadowTLSWire::record(payload));
    }
    return out;
}

TLSBytes ShadowTLSLayer::frameV2(std::optional<TLSBytes>& firstRecordTag, TLSByteView data) {
    TLSBytes out;
    std::size_t at = 0;
    do {
        TLSBytes payload = firstRecordTag ? std::move(*firstRecordTag) : TLSBytes{};
        firstRecordTag.reset();
        const std::size_t take = std::min(v2PayloadLimit - payload.size(), data.size() - at);
        append(payload, data.subspan(at, take));
        at += take;
        append(out, ShadowTLSWire::record(payload));
    } while (at < data.size());
    return out;
}

std::string ShadowTLSLayer::coverRequest(const std::string& serverName, TLSByteView random) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string cookie;
    if (random.size() >= 64) {
        const std::size_t length = random[0] % 48 + 16;
        for (std::size_t i = 0; i < length; ++i) cookie += alphabet[random[i + 1] % alphabet.size()];
    }
    return "GET / HTTP/1.1\r\nHost: " + serverName +
           "\r\n"
           "User-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/157.0.0.0 Safari/537.36\r\n"
           "Accept: text/html,application/xhtml+xml\r\nAccept-Encoding: gzip, deflate, br\r\nConnection: close\r\n"
           "Cookie: sessionid=" +
           cookie + "\r\n\r\n";
}

TLSBytes ShadowTLSLayer::maskKey(TLSByteView password, TLSByteView serverRandom) {
    platform::crypto::Digest digest(platform::crypto::DigestAlgorithm::sha256);
    digest.update(password);
    digest.update(serverRandom);
    return digest.finalize();
}

std::exception_ptr ShadowTLSLayer::mapHandshakeError(std::exception_ptr error, const TLS13WebPKIAuthenticator* authenticator) {
    using TransportError = ProxyTransportConnectionError;
    if (authenticator && authenticator->rejection())
        return std::make_exception_ptr(TransportError(TransportError::CertificateRejected{*authenticator->rejection()}));
    try {
        std::rethrow_exception(error);
    } catch (const ShadowTLSError&) {
        return error;
    } catch (const TLS13Error& tls) {
        switch (tls.errorCase()) {
        case TLS13Error::Case::olderVersion: {
            const std::string text = tls.number() != 0 ? "the handshake server downgraded to TLS 1.2 or older"
                                                       : "the handshake server answered with TLS 1.2 or older";
            return std::make_exception_ptr(TransportError(TransportError::TLSHandshakeFailed{text + "; ShadowTLS needs TLS 1.3"}));
        }
        case TLS13Error::Case::invalidServerName: return std::make_exception_ptr(ShadowTLSError::invalidServerName());
        default: return std::make_exception_ptr(TransportError(TransportError::TLSHandshakeFailed{tls.description()}));
        }
    } catch (const std::exception& other) {
        return std::make_exception_ptr(ShadowTLSError::keyUnavailable(other.what()));
    } catch (...) {
        return std::make_exception_ptr(ShadowTLSError::keyUnavailable("an unknown failure"));
    }
}

} // namespace muvelo

#include "shared/protocols/tls/RealityError.h"

#include "platform/tls/TLS13Error.h"

namespace muvelo {

RealityError::RealityError(Case errorCase, const std::string& description, std::string text, uint64_t number)
    : Error("REALITY: " + description), case_(errorCase), text_(std::move(text)), number_(number) {}

RealityError RealityError::notAuthenticated(std::string text) {
    return RealityError(Case::notAuthenticated, "the REALITY server did not authenticate this client (" + text + ")",
                        text);
}
RealityError RealityError::serverChoseUnoffered(std::string text) {
    return RealityError(Case::serverChoseUnoffered, "the server chose " + text + ", not offered", text);
}
RealityError RealityError::unexpectedMessage(std::string text) {
    return RealityError(Case::unexpectedMessage, "unexpected " + text, text);
}
RealityError RealityError::recordOverflow(uint64_t byteCount) {
    return RealityError(Case::recordOverflow, "a TLS record or message of " + std::to_string(byteCount) + " bytes", {},
                        byteCount);
}
RealityError RealityError::decodeError(std::string text) {
    return RealityError(Case::decodeError, "malformed " + text, text);
}
RealityError RealityError::alert(uint8_t description) {
    return RealityError(Case::alert, "the server sent TLS alert " + std::to_string(description), {}, description);
}
RealityError RealityError::keyUnavailable(std::string text) {
    return RealityError(Case::keyUnavailable, "no key for the handshake: " + text, text);
}
RealityError RealityError::transportUnsupported(std::string transport) {
    return RealityError(Case::transportUnsupported, "REALITY runs over plain TCP, not " + transport, transport);
}
RealityError RealityError::helloRetryRequested() {
    return RealityError(Case::helloRetryRequested, "the server asked for another ClientHello");
}
RealityError RealityError::downgradeDetected() {
    return RealityError(Case::downgradeDetected, "the server downgraded to TLS 1.2 or older");
}
RealityError RealityError::badRecordMAC() { return RealityError(Case::badRecordMAC, "a TLS record did not decrypt"); }
RealityError RealityError::finishedMismatch() {
    return RealityError(Case::finishedMismatch, "the server's Finished does not match");
}
RealityError RealityError::invalidPublicKey() {
    return RealityError(Case::invalidPublicKey,
                        "the REALITY public key is not a usable X25519 key (32 bytes, not of small order)");
}
RealityError RealityError::invalidShortID() {
    return RealityError(Case::invalidShortID, "the REALITY short id is longer than 8 bytes");
}
RealityError RealityError::invalidServerName() {
    return RealityError(Case::invalidServerName, "the REALITY server name is not a host name");
}

RealityError RealityError::fromTLSError(const TLS13Error& error) {
    using C = TLS13Error::Case;
    switch (error.errorCase()) {
    case C::malformed: return decodeError(error.text());
    case C::unexpectedMessage: return unexpectedMessage(error.text());
    case C::illegalParameter: return serverChoseUnoffered(error.text());
    case C::unsupportedExtension:
        return serverChoseUnoffered(TLS13Error::formatted("extension", static_cast<uint16_t>(error.number())));
    case C::olderVersion: return error.number() != 0 ? downgradeDetected() : serverChoseUnoffered("TLS 1.2 or older");
    case C::recordOverflow:
    case C::handshakeMessageTooLong: return recordOverflow(error.number());
    case C::notAuthenticated: return notAuthenticated(error.text());
    case C::alertReceived: return alert(static_cast<uint8_t>(error.number()));
    case C::missingExtension: return decodeError(error.text() + " without an extension it must carry");
    case C::clientSigningFailed: return unexpectedMessage("a client certificate's signature: " + error.text());
    case C::helloRetryRequest: return helloRetryRequested();
    case C::badRecordMAC: return badRecordMAC();
    case C::finishedMismatch: return finishedMismatch();
    case C::badCompressedCertificate: return decodeError("a compressed certificate");
    case C::invalidServerName: return invalidServerName();
    case C::notWritable: return unexpectedMessage("data written after the connection closed");
    // REALITY offers only the built-in ALPN list, so this cannot arise from its settings; kept as the
    // builder's own words rather than silently dropped.
    case C::invalidALPNProtocol: return unexpectedMessage(error.description());
    case C::cutShort: return unexpectedMessage("end of the connection before the server closed its TLS stream");
    }
    return unexpectedMessage(error.description());
}

std::exception_ptr RealityError::layerError(std::exception_ptr error, bool afterStart) {
    try {
        std::rethrow_exception(error);
    } catch (const RealityError&) {
        return error;
    } catch (const TLS13Error& tls) {
        return std::make_exception_ptr(fromTLSError(tls));
    } catch (const std::exception& other) {
        return std::make_exception_ptr(afterStart ? unexpectedMessage(other.what()) : keyUnavailable(other.what()));
    } catch (...) {
        const std::string text = "an unknown error";
        return std::make_exception_ptr(afterStart ? unexpectedMessage(text) : keyUnavailable(text));
    }
}

} // namespace muvelo

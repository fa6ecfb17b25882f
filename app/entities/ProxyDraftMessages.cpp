/*
 * Turns problems found in a proxy draft, or in an imported client certificate, into text in the
 * requested language. The TLS, stream, REALITY and hop methods map the problem's kind to an
 * English key, look it up through messageText, and return nothing for a kind outside their group,
 * so a caller can try several methods in turn. Values such as a header name or a key size are
 * filled in after the lookup, because the %1 placeholder is part of the key and of its
 * translations. The functions in ProxyDraftTexts return their English text without a lookup.
 */
#include "app/entities/ProxyDraft.h"

#include "app/shell/AppLanguage.h"

// The English texts are the keys of the app's translations.

namespace muvelo {

namespace {
using MC = ProxyDraft::Problem::Case;
// The lookup uses the exact text, so rewording a literal in this file cuts it off from
// translations stored under the old wording. The key must not be null, because building a
// string_view from a null pointer is undefined; callers set it in every switch branch that reaches
// this call.
QString messageText(std::string_view key, AppLanguage::Case language) { return AppLanguage::localized(key, language); }
} // namespace

// malformedTLSName is answered here and in realityMessage, since checkTLS and checkStream both
// raise it. The kind alone doesn't tell which server name field is meant.
std::optional<QString> ProxyDraft::Problem::tlsMessage(AppLanguage::Case language) const {
    const char* key = nullptr;
    switch (kind) {
    case MC::malformedTLSName: key = "A server name is one word without spaces.";
        break;
    case MC::malformedFingerprint:
        key = "Enter a SHA-256 fingerprint: 64 hexadecimal digits, with or without colons.";
        break;
    case MC::malformedALPN: key = "ALPN is a comma-separated list of protocol names, such as h2, http/1.1.";
        break;
    // checkTLS raises this when the server name is to be omitted but the address is a host name,
    // so the remedy offered is to change the address, not the TLS field.
    case MC::serverNameOmittedForNamedHost:
        key = "To send no server name, enter the server's IP address as its address: the system always sends "
               "the name it connects to.";
        break;
    // Leaving here keeps a null key from reaching messageText. It also means that a new problem
    // kind gives no text until a branch is added for it.
    default: return std::nullopt;
    }
    return messageText(key, language);
}

std::optional<QString> ProxyDraft::Problem::streamMessage(AppLanguage::Case language) const {
    const char* key = nullptr;
    switch (kind) {
    case MC::malformedStreamPath:
        key = "The path is letters, digits and URL punctuation, without spaces; other characters are written "
               "percent-encoded.";
        break;
    // This branch returns directly because it has to fill in the name after translation. The same
    // kind covers a bad header name, a bad early data header name and a line break in a header's
    // value; in the last case the text is still the header's name, so the sentence states both
    // rules.
    case MC::malformedStreamHeader:
        return messageText("\u201c%1\u201d is not a header name: letters, digits and - only, and a value on the same line.",
                           language)
            .arg(QString::fromStdString(text));
    // The limits are written out here and again in checkStream, so they have to change together.
    // The problem also carries the rejected number, which this text doesn't show.
    case MC::earlyDataOutOfRange: key = "Early data is 0 to 8192 bytes.";
        break;
    case MC::malformedGRPCServiceName:
        key = "Enter the service name the server is set to, such as GunService; a path of your own starts with / "
               "and ends with the method.";
        break;
    case MC::grpcNeedsTLS: key = "gRPC runs over TLS or REALITY; choose one as the transport security.";
        break;
    case MC::httpObfuscationUnsupported: key = "HTTP Obfuscation is for VMess and VLESS; choose another transport.";
        break;
    // checkPerType raises this only when VLESS Encryption is off, which is why the text offers
    // encryption as a second way to make Vision acceptable.
    case MC::visionUnsupportedStream: key = "Vision runs over REALITY or TLS on TCP, or over VLESS Encryption.";
        break;
    default: return std::nullopt;
    }
    return messageText(key, language);
}

std::optional<QString> ProxyDraft::Problem::realityMessage(AppLanguage::Case language) const {
    const char* key = nullptr;
    switch (kind) {
    case MC::malformedTLSName: key = "A server name is one word without spaces.";
        break;
    case MC::invalidRealityPublicKey: key = "Enter the server's public key: 43 characters, as xray x25519 prints it.";
        break;
    case MC::invalidRealityShortID: key = "The short ID is hexadecimal, an even number of digits up to 16, or empty.";
        break;
    case MC::realityTransportUnsupported: key = "REALITY runs over TCP or gRPC only.";
        break;
    default: return std::nullopt;
    }
    return messageText(key, language);
}

std::optional<QString> ProxyDraft::Problem::hopMessage(AppLanguage::Case language) const {
    const char* key = nullptr;
    switch (kind) {
    case MC::malformedPorts: key = "Ports are numbers and ranges separated by commas, such as 443,20000-20100.";
        break;
    case MC::malformedHopInterval:
        key = "The interval is in seconds, at least 5, such as 30, or a range such as 15-30.";
        break;
    case MC::downloadBandwidthOutOfRange: key = "The download bandwidth is 1 to 100000 Mbps.";
        break;
    case MC::obfuscationPasswordTooShort: key = "The obfuscation password is at least 4 characters.";
        break;
    case MC::geckoPacketSizes: key = "Gecko's packet sizes are 1 to 2048 bytes, the smaller one first.";
        break;
    default: return std::nullopt;
    }
    return messageText(key, language);
}

// This is built from the cipher instead of a problem kind. The two BLAKE3 AES ciphers get the
// longer sentence about joining a server key and a user key with a colon; any other method passed
// in gets the short one. The number comes from the cipher's key size: AES-128, for example, has a
// key of 16 bytes.
QString ProxyDraft::Problem::shadowsocksKeyMessage(ShadowsocksMethod method, AppLanguage::Case language) {
    bool joins = method == ShadowsocksMethod::blake3AES128GCM || method == ShadowsocksMethod::blake3AES256GCM;
    // The two variants are separate keys, so both need a translation, and a translation has to
    // keep %1 or the key size has nowhere to go.
    return messageText(joins ? "For this cipher the password is a Base64 key of %1 bytes; a server key and a user key "
                               "are joined by a colon."
                             : "For this cipher the password is a Base64 key of %1 bytes.",
                       language)
        .arg(method.keySize());
}

// VMess and VLESS identify a user by UUID, so their missing credential is named as one. In
// English, vless gives "A VLESS server requires a UUID." and trojan gives "A Trojan server
// requires a password."
QString ProxyDraft::Problem::passwordRequiredMessage(ProxyType type, AppLanguage::Case language) {
    bool uuid = type == ProxyType::vmess || type == ProxyType::vless;
    std::string name;
    // Protocol names are inserted as written, without translation. A type with no branch here
    // would leave the name empty and a gap in the sentence, so a new ProxyType needs its own line.
    switch (type) {
    case ProxyType::socks5: name = "SOCKS5"; break;
    case ProxyType::socks5TLS: name = "SOCKS5-TLS"; break;
    case ProxyType::http: name = "HTTP"; break;
    case ProxyType::https: name = "HTTPS"; break;
    case ProxyType::trojan: name = "Trojan"; break;
    case ProxyType::shadowsocks: name = "Shadowsocks"; break;
    case ProxyType::vmess: name = "VMess"; break;
    case ProxyType::vless: name = "VLESS"; break;
    case ProxyType::hysteria2: name = "Hysteria2"; break;
    case ProxyType::tuic: name = "TUIC"; break;
    case ProxyType::anytls: name = "AnyTLS"; break;
    case ProxyType::h2Connect: name = "H2-Connect"; break;
    case ProxyType::trustTunnel: name = "TrustTunnel"; break;
    case ProxyType::masque: name = "MASQUE"; break;
    case ProxyType::ssh: name = "SSH"; break;
    }
    return messageText(uuid ? "A %1 server requires a UUID." : "A %1 server requires a password.", language)
        .arg(QString::fromStdString(name));
}

// The switch has no default, so a case added to KeyImportProblem needs a branch here; without one
// the key would still be null at the lookup.
std::optional<QString> ProxyDraft::clientCertificateMessage(const KeyImportProblem& problem, AppLanguage::Case language) {
    using K = KeyImportProblem::Case;
    const char* key = nullptr;
    switch (problem.problemCase) {
    case K::unreadable: case K::noCertificate:
        key = "This isn't a client certificate Muvelo can read. Use a PEM file with the certificate and its "
               "private key, or a PKCS#12 file.";
        break;
    // A file that still waits for its password gets no error text here. clientCertificateProblem()
    // does stop validation on the same case, with clientCertificateNeedsPassword.
    case K::needsPassphrase: return std::nullopt;
    case K::wrongPassphrase: key = "The password is incorrect.";
        break;
    // Both causes have the same way out, which is to decrypt the key outside the app, so they
    // share one text.
    case K::unsupportedEncryption: case K::tooManyRounds:
        key = "This private key is encrypted in a way Muvelo can't open. Save it without encryption with openssl "
               "pkey -in <file> -out key.pem, then add it with the certificate.";
        break;
    case K::noPrivateKey:
        key = "The private key is missing. Choose the certificate and its key file together, or paste both.";
        break;
    case K::keyDoesNotMatchCertificate: key = "The private key doesn't belong to any of the certificates given.";
        break;
    case K::pkcs12NeedsMacOS15:
        key = "On this system Muvelo can't open a PKCS#12 file. Convert it to PEM with openssl pkcs12 -in <file> "
               "-nodes -out client.pem, then add that.";
        break;
    // Kept apart from wrongPassphrase because a PKCS#12 file without a password can end up here
    // too, and asking for the password again wouldn't help its owner.
    case K::pkcs12WrongPassword:
        key = "The password is incorrect. If the file has no password, convert it to PEM with openssl pkcs12 -in "
               "<file> -nodes -out client.pem, then add that.";
        break;
    case K::unsupportedKind: case K::clientKeyUnsupportedKind:
        key = "This kind of key can't be used for a client certificate. Use a certificate with a P-256, P-384 or "
               "RSA key.";
        break;
    }
    return messageText(key, language);
}

namespace ProxyDraftTexts {
// The functions below return views of string literals, which stay valid for the whole run of the
// program. They take no language, so what comes back is the English key.
std::string_view invalidTUICUserID() {
    return "Enter the UUID in its standard form, such as 9a3b1c2d-4e5f-4a6b-8c9d-0e1f2a3b4c5d.";
}
std::string_view invalidUserID() {
    return "Enter the server's UUID, such as 9a3b1c2d-\u2026; a name of up to 30 characters works with Xray servers.";
}
std::string_view udpUnavailable() {
    return "The zero cipher sends no chunks, so it cannot carry UDP. Choose another cipher to turn UDP on.";
}
std::string_view sshCredentialsMissing() { return "An SSH server requires a password or a private key."; }
// The two technologies named are the ones tlsCannotPresentClientCertificate() tests for; if that
// condition grows, this text has to follow.
std::string_view clientCertificateNeedsAppleTLS() {
    return "REALITY and ShadowTLS can't present a client certificate. Clear it to save this proxy.";
}
std::string_view hostKeyNotVerifiedWarning() {
    return "With the host key not verified, anyone on the network path can impersonate this server: they could take "
           "your password and see which sites you visit through it.";
}
std::string_view hostKeySetNote() { return "A host key is set, so it decides and this switch has no effect."; }
std::string_view savedWithoutHostKeyNote() { return "Saved without a host key, the proxy won't connect until one is set."; }
std::string_view hostKeyAlreadyTrustedNote() { return "This host key is already trusted."; }
} // namespace ProxyDraftTexts

} // namespace muvelo

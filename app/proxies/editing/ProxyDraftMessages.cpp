/*
 * Turns a problem found in a proxy draft into the English sentence that tells the user what to
 * enter instead. Four of the functions switch on the problem's kind, and each answers nullopt for
 * cases outside its group of settings, so an empty result does not mean that the draft is valid.
 * The others pick or build their text from a cipher, a proxy type or a key import failure that is
 * passed in, or return a fixed sentence. Nothing here checks a draft or keeps state, so the
 * functions can be called in any order.
 */
#include "app/proxies/editing/ProxyDraft.h"

// The English texts are the keys of the app's translations; the sections translate them where shown.

namespace muvelo {

namespace {
using MC = ProxyDraft::Problem::Case;
}

std::optional<std::string> ProxyDraft::Problem::tlsMessage() const {
    switch (kind) {
    case MC::malformedTLSName: return "A server name is one word without spaces.";
    case MC::malformedFingerprint:
        return "Enter a SHA-256 fingerprint: 64 hexadecimal digits, with or without colons.";
    case MC::malformedALPN: return "ALPN is a comma-separated list of protocol names, such as h2, http/1.1.";
    case MC::serverNameOmittedForNamedHost:
        // Adjacent literals join with nothing added between them, so the space that ends the first
        // one has to stay. The joined sentence is what a translation is looked up by, so rewording
        // it means changing that key as well.
        return "To send no server name, enter the server's IP address as its address: this computer always sends "
               "the name it connects to.";
    default: return std::nullopt;
    }
}

std::optional<std::string> ProxyDraft::Problem::streamMessage() const {
    switch (kind) {
    case MC::malformedStreamPath:
        return "The path is letters, digits and URL punctuation, without spaces; other characters are written "
               "percent-encoded.";
    case MC::malformedStreamHeader:
        // The only text of these four functions that carries user input: with text "X Foo" it
        // begins “X Foo” is not a header name. The result therefore varies, unlike the fixed
        // sentences around it.
        return "\u201c" + text + "\u201d is not a header name: letters, digits and - only, and a value on the same line.";
    // The limits in these texts are typed out by hand, not taken from a constant, so a change to
    // an accepted range has to be repeated here.
    case MC::earlyDataOutOfRange: return "Early data is 0 to 8192 bytes.";
    case MC::malformedGRPCServiceName:
        return "Enter the service name the server is set to, such as GunService; a path of your own starts with / "
               "and ends with the method.";
    case MC::grpcNeedsTLS: return "gRPC runs over TLS or REALITY; choose one as the transport security.";
    case MC::httpObfuscationUnsupported: return "HTTP Obfuscation is for VMess and VLESS; choose another transport.";
    case MC::visionUnsupportedStream: return "Vision runs over REALITY or TLS on TCP, or over VLESS Encryption.";
    default: return std::nullopt;
    }
}

std::optional<std::string> ProxyDraft::Problem::realityMessage() const {
    switch (kind) {
    // Same wording as in tlsMessage(), so both share one translation key; change the two together.
    case MC::malformedTLSName: return "A server name is one word without spaces.";
    case MC::invalidRealityPublicKey: return "Enter the server's public key: 43 characters, as xray x25519 prints it.";
    case MC::invalidRealityShortID: return "The short ID is hexadecimal, an even number of digits up to 16, or empty.";
    case MC::realityTransportUnsupported: return "REALITY runs over TCP or gRPC only.";
    default: return std::nullopt;
    }
}

std::optional<std::string> ProxyDraft::Problem::hopMessage() const {
    switch (kind) {
    // The example shows both accepted forms in one list: the single port 443 and a range that
    // covers 101 ports, 20000 to 20100 with both ends included.
    case MC::malformedPorts: return "Ports are numbers and ranges separated by commas, such as 443,20000-20100.";
    case MC::malformedHopInterval:
        return "The interval is in seconds, at least 5, such as 30, or a range such as 15-30.";
    case MC::downloadBandwidthOutOfRange: return "The download bandwidth is 1 to 100000 Mbps.";
    case MC::obfuscationPasswordTooShort: return "The obfuscation password is at least 4 characters.";
    case MC::geckoPacketSizes: return "Gecko's packet sizes are 1 to 2048 bytes, the smaller one first.";
    default: return std::nullopt;
    }
}

std::string ProxyDraft::Problem::shadowsocksKeyMessage(ShadowsocksMethod method) {
    // Only these two ciphers get the sentence about a server key and a user key joined by a colon;
    // any other method gets the key length alone.
    bool joins = method == ShadowsocksMethod::blake3AES128GCM || method == ShadowsocksMethod::blake3AES256GCM;
    // With a key size of 16 and joins true this gives "a Base64 key of 16 bytes; a server key and
    // a user key are joined by a colon." The parentheses are needed because + binds tighter than
    // ?:.
    return "For this cipher the password is a Base64 key of " + std::to_string(method.keySize()) +
           (joins ? " bytes; a server key and a user key are joined by a colon." : " bytes.");
}

std::string ProxyDraft::Problem::passwordRequiredMessage(ProxyType type) {
    // VMess and VLESS identify the user by a UUID, so the text asks for that; each other type,
    // TUIC included, is asked for a password.
    bool uuid = type == ProxyType::vmess || type == ProxyType::vless;
    std::string name;
    // There is no default, so a compiler that warns about unhandled enumerators points here when a
    // type is added. Without its own case the name would stay empty in the sentence.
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
    return "A " + name + (uuid ? " server requires a UUID." : " server requires a password.");
}

// Failures with the same remedy share a sentence. The result is empty when there is nothing to
// tell, so a caller must not take nullopt for a successful import.
std::optional<std::string> ProxyDraft::clientCertificateMessage(const KeyImportProblem& problem) {
    using K = KeyImportProblem::Case;
    switch (problem.kind) {
    case K::unreadable: case K::noCertificate:
        return "This isn't a client certificate Muvelo can read. Use a PEM file with the certificate and its "
               "private key, or a PKCS#12 file.";
    // A missing passphrase is not reported as an error, unlike a wrong one, which gets its own
    // text below.
    case K::needsPassphrase: return std::nullopt;
    case K::wrongPassphrase: return "The password is incorrect.";
    case K::unsupportedEncryption: case K::tooManyRounds:
        return "This private key is encrypted in a way Muvelo can't open. Save it without encryption with openssl "
               "pkey -in <file> -out key.pem, then add it with the certificate.";
    case K::noPrivateKey:
        return "The private key is missing. Choose the certificate and its key file together, or paste both.";
    case K::keyDoesNotMatchCertificate: return "The private key doesn't belong to any of the certificates given.";
    case K::pkcs12NeedsMacOS15:
        return "On this system Muvelo can't open a PKCS#12 file. Convert it to PEM with openssl pkcs12 -in <file> "
               "-nodes -out client.pem, then add that.";
    case K::pkcs12WrongPassword:
        return "The password is incorrect. If the file has no password, convert it to PEM with openssl pkcs12 -in "
               "<file> -nodes -out client.pem, then add that.";
    case K::unsupportedKind: case K::clientKeyUnsupportedKind:
        return "This kind of key can't be used for a client certificate. Use a certificate with a P-256, P-384 or "
               "RSA key.";
    }
    // Reached only for a kind that no case above returns for.
    return std::nullopt;
}

namespace ProxyDraftTexts {
// These functions return views of string literals, which live as long as the program, so a caller
// may keep the view without copying it.
std::string_view invalidTUICUserID() {
    return "Enter the UUID in its standard form, such as 9a3b1c2d-4e5f-4a6b-8c9d-0e1f2a3b4c5d.";
}
// Looser than the TUIC text above: a short name is allowed besides a UUID, so the sample is cut
// off with an ellipsis instead of showing the full form.
std::string_view invalidUserID() {
    return "Enter the server's UUID, such as 9a3b1c2d-\u2026; a name of up to 30 characters works with Xray servers.";
}
std::string_view udpUnavailable() {
    return "The zero cipher sends no chunks, so it cannot carry UDP. Choose another cipher to turn UDP on.";
}
std::string_view sshCredentialsMissing() { return "An SSH server requires a password or a private key."; }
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

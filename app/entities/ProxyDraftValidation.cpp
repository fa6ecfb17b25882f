/*
 * Checks a proxy draft and reports the first problem found, along with the offending text or
 * number where one is recorded. validate() sets the order: the name, then either the interface of
 * a direct entry or the address, routes and interface of a proxy, then the checks for its
 * protocol, and last the client certificate and ordinary TLS. The helpers return a problem or
 * nothing and change nothing; where a field is trimmed, that is done on a copy, so the draft keeps
 * what was typed. The HTTP/2 and SSH checks are members, so a single field can also be checked
 * without the whole draft.
 */
#include "app/entities/ProxyDraft.h"

#include "app/entities/SSHHostKeyText.h"
#include "platform/net/Endpoint.h"
#include "shared/filters/PrivateNetworkRoutes.h"
#include "shared/network/AddressClasses.h"
#include "shared/options/OptionText.h"
#include "shared/options/WebSocketHeader.h"
#include "shared/options/XHTTPSettings.h"
#include "shared/protocols/http2/GRPCGun.h"
#include "shared/protocols/ssh/SSHHostKeyPin.h"
#include "shared/protocols/vless/VLESSEncryptionConfig.h"

#include <variant>

namespace muvelo {

namespace {

using optiontext::Blanks;
using P = ProxyDraft::Problem;
using C = ProxyDraft::Problem::Case;

// Strips spaces and tabs but leaves line breaks in place, so that the check that follows can
// refuse them: an ALPN entry "h2" with a trailing newline still fails checkVisibleASCII.
// checkTrimAll is for fields where surrounding line breaks are harmless, such as pasted header
// lines or routes.
std::string checkTrim(std::string_view text) { return std::string(optiontext::trimmed(text, Blanks::spacesAndTabs)); }
std::string checkTrimAll(std::string_view text) {
    return std::string(optiontext::trimmed(text, Blanks::whitespaceAndNewlines));
}

// Accepts the bytes 33 to 126, which is ASCII without control characters and the space. Empty text
// passes, so a caller that needs a value has to test for that itself.
bool checkVisibleASCII(std::string_view text) {
    for (unsigned char c : text)
        if (c < 33 || c > 126) return false;
    return true;
}

// Accepts one word of at most 253 bytes, the longest a DNS name can be in text form. Letters
// outside ASCII are allowed, and take more than one byte of that limit. How dots and labels are
// placed isn't examined.
bool checkServerName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    // The byte has to be unsigned: as a signed char, the bytes of a non-ASCII letter would be
    // negative, fall under the limit of 32, and the name would be refused.
    for (unsigned char c : name)
        if (c <= 32 || c == 127) return false;
    // Unicode white space and line breaks.
    return optiontext::trimmed(name, Blanks::whitespaceAndNewlines).size() == name.size() &&
           name.find("\xc2\x85") == std::string_view::npos && name.find("\xe2\x80\xa8") == std::string_view::npos &&
           name.find("\xe2\x80\xa9") == std::string_view::npos && name.find("\xc2\xa0") == std::string_view::npos;
}

// Follows HTTP's rule for a header name: visible ASCII without separators, and not empty. "X-Id"
// passes, while "X Id" and "X-Id:" fail.
bool checkToken(std::string_view name) {
    if (name.empty()) return false;
    static constexpr std::string_view separators = "()<>[]{}@,;:\"/?= \t\\";
    for (unsigned char c : name) {
        if (c < 33 || c > 126) return false;
        if (separators.find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return true;
}

// Shared by the protocols with port hopping. Blank means the setting isn't used and passes. Ports
// are tested before the interval, so when both are wrong the ports are reported.
std::optional<P> checkHop(const std::string& ports, const std::string& interval) {
    auto p = checkTrim(ports);
    if (!p.empty() && !HopPortSet::parse(p)) return P(C::malformedPorts, p);
    auto i = checkTrim(interval);
    if (!i.empty() && !HopInterval::parse(i)) return P(C::malformedHopInterval, i);
    return std::nullopt;
}

// validate() calls this for Trojan, VMess and VLESS. Combinations of protocol, security and
// transport are judged before the text fields, so a user isn't sent to correct a path on a
// transport that has to change anyway. Early data and custom headers are checked for every
// transport.
std::optional<P> checkStream(const ProxyDraft& d) {
    using T = ProxyStreamOptions::Transport;
    const auto& s = d.stream;
    if (d.type == ProxyType::trojan && s.transport == T::httpHeader) return P(C::httpObfuscationUnsupported);
    if (s.security.isReality()) {
        if (s.transport != T::tcp && s.transport != T::grpc && s.transport != T::xhttp)
            return P(C::realityTransportUnsupported);
        if (!RealityOptions::parsePublicKey(d.reality.publicKey)) return P(C::invalidRealityPublicKey);
        if (!RealityOptions::parseShortID(checkTrim(d.reality.shortID))) return P(C::invalidRealityShortID);
        // The server name may be left blank; just a name that was typed is held to the rules.
        auto name = checkTrim(d.reality.serverName);
        if (!name.empty() && !checkServerName(name)) return P(C::malformedTLSName, name);
    }
    if (s.transport == T::grpc && s.security.isNone() && (d.type == ProxyType::vmess || d.type == ProxyType::vless))
        return P(C::grpcNeedsTLS);
    // One field serves two purposes: with gRPC it holds the service name, otherwise the URL path.
    // That is why the same failed character test leads to different problems below.
    auto path = checkTrim(s.path);
    if (s.transport == T::grpc) {
        if (!checkVisibleASCII(path)) return P(C::malformedGRPCServiceName, path);
        // A lone slash counts as no service name. Passed on unchanged, it would look like a custom
        // path, which also starts with a slash.
        auto service = path == "/" ? std::string() : path;
        if (!grpcgun::servicePath(service, s.grpcMultiMode)) return P(C::malformedGRPCServiceName, path);
    } else {
        if (!checkVisibleASCII(path)) return P(C::malformedStreamPath, s.path);
        if (s.transport == T::xhttp) {
            // The parser returns either settings or an error. A null pointer means the error, and
            // it has to be tested before the settings are read. Settings that parse but contain a
            // download part are refused with the same problem.
            auto parsed = XHTTPSettings::parse(s.xhttpExtra);
            const auto* settings = std::get_if<XHTTPSettings>(&parsed);
            if (!settings || settings->download) return P(C::malformedXHTTPSettings);
        }
    }
    // Blank is fine here because the header is optional. The custom headers below get no such
    // exception: an entry with an empty name fails checkToken.
    auto early = checkTrim(s.earlyDataHeaderName);
    if (!early.empty() && !checkToken(early)) return P(C::malformedStreamHeader, early);
    // All names are tested before any value. If the first header has a line break in its value and
    // the second has a bad name, the second is reported.
    for (const auto& h : s.headers)
        if (!checkToken(h.name)) return P(C::malformedStreamHeader, h.name);
    // A carriage return or line feed in a value would end the header line and begin another in the
    // request. The problem carries the header's name, since that is what the message shows.
    for (const auto& h : s.headers)
        if (h.value.find_first_of("\r\n") != std::string::npos) return P(C::malformedStreamHeader, h.name);
    // Both ends are allowed: 0 and 8192 pass, 8193 fails.
    if (s.maxEarlyData < 0 || s.maxEarlyData > 8192) return P::withNumber(C::earlyDataOutOfRange, s.maxEarlyData);
    return std::nullopt;
}

// Holds the checks that belong to one protocol. Types without a branch pass here; Shadowsocks, SSH
// and the HTTP/2 protocols have functions of their own that validate() calls afterwards.
std::optional<P> checkPerType(const ProxyDraft& d) {
    switch (d.type) {
    case ProxyType::vless: {
        bool encrypted = false;
        // Encryption that is unset, blank or the explicit "none" leaves the flag false. Text that
        // parses sets it, and the Vision rule below depends on that.
        if (d.vless.encryption) {
            auto text = checkTrimAll(*d.vless.encryption);
            if (!text.empty() && !VLESSEncryptionConfig::isNone(text)) {
                if (!std::holds_alternative<VLESSEncryptionConfig>(VLESSEncryptionConfig::parse(text)))
                    return P(C::malformedVLESSEncryption);
                encrypted = true;
            }
        }
        // Vision needs either VLESS Encryption or a secured TCP stream. With encryption on,
        // another transport is accepted; without it, another transport fails, and so does TCP
        // without security.
        if (d.vless.flow == VLESSFlow::vision && !encrypted) {
            if (d.stream.transport != ProxyStreamOptions::Transport::tcp) return P(C::visionUnsupportedStream);
            if (d.stream.security.isNone()) return P(C::visionUnsupportedStream);
        }
        return std::nullopt;
    }
    case ProxyType::hysteria2: {
        if (auto p = checkHop(d.hysteria2.ports, d.hysteria2.hopInterval)) return p;
        if (d.hysteria2.obfuscation) {
            // The length is counted in bytes and the password isn't trimmed, so blanks count
            // towards the four.
            if (d.hysteria2.obfuscationPassword.size() < 4) return P(C::obfuscationPasswordTooShort);
            if (*d.hysteria2.obfuscation == Hysteria2Obfuscation::Kind::gecko) {
                // An unset minimum counts as 512. With a maximum given, the rule is 1 to maximum
                // for the minimum and at most 2048 for the maximum, so a maximum of 400 alone
                // fails because 512 is larger. With no maximum the minimum may go up to 1200: 1300
                // fails alone but passes next to a maximum of 1400.
                auto minimum = d.hysteria2.minimumPacketSize.value_or(512);
                bool ok = d.hysteria2.maximumPacketSize
                              ? (1 <= minimum && minimum <= *d.hysteria2.maximumPacketSize &&
                                 *d.hysteria2.maximumPacketSize <= 2048)
                              : (1 <= minimum && minimum <= 1200);
                if (!ok) return P(C::geckoPacketSizes);
            }
        }
        if (auto mbps = d.hysteria2.downloadMbps; mbps && (*mbps < 1 || *mbps > 100000))
            return P::withNumber(C::downloadBandwidthOutOfRange, *mbps);
        return std::nullopt;
    }
    case ProxyType::tuic: {
        // TUIC's user name has to be a UUID. This runs before validate() looks for a blank user
        // name, so a TUIC draft is judged on the form of its ID first.
        auto user = checkTrim(d.username.value_or(std::string()));
        if (!UUID::fromString(user)) return P(C::invalidTUICUserID);
        return checkHop(d.tuic.ports, d.tuic.hopInterval);
    }
    case ProxyType::anytls: {
        auto client = checkTrim(d.anytlsClient);
        if (!client.empty() && !AnyTLSOptions::acceptedClient(client)) return P(C::malformedAnyTLSClient);
        return std::nullopt;
    }
    case ProxyType::masque:
        return checkHop(d.masque.ports, d.masque.hopInterval);
    default:
        return std::nullopt;
    }
}

// Goes through the same public functions that check a single field, so a field checked alone and
// the whole draft get the same verdict.
std::optional<P> checkHTTP2(const ProxyDraft& d) {
    if (auto p = ProxyDraft::http2MaxStreamsProblem(d.http2MaxStreams)) return p;
    return ProxyDraft::http2HeadersProblem(d.http2Headers);
}

// ShadowTLS needs both a server name and a password, and can't be combined with obfs. Its own
// fields come first, so with both features on, an incomplete ShadowTLS is reported before the
// conflict. The UDP port is looked at when one of the two is on; leaving it out passes, 0 doesn't.
std::optional<P> checkShadowsocks(const ProxyDraft& d) {
    const auto& ss = d.shadowsocks;
    if (ss.shadowTLS) {
        auto name = checkTrim(ss.shadowTLS->serverName);
        if (name.empty()) return P(C::shadowTLSServerNameRequired);
        if (!checkServerName(name)) return P(C::malformedShadowTLSServerName, name);
        if (ss.shadowTLS->password.empty()) return P(C::shadowTLSPasswordRequired);
        if (ss.udpPort && *ss.udpPort == 0) return P(C::udpPortOutOfRange);
    }
    if (ss.obfs) {
        if (ss.shadowTLS) return P(C::obfsWithShadowTLS);
        auto host = checkTrim(ss.obfs->host.value_or(std::string()));
        // A slash or backslash would make this more than a host. A colon is allowed, so a port may
        // follow the name.
        if (!host.empty() && (host.size() > 255 || !checkVisibleASCII(host) ||
                              host.find_first_of("/\\") != std::string::npos))
            return P(C::malformedObfsHost, host);
        // The URI is tested in HTTP mode alone, so text left in the field doesn't block the other
        // mode.
        if (ss.obfs->mode == SimpleObfsOptions::Mode::http) {
            auto uri = checkTrim(ss.obfs->uri.value_or(std::string()));
            if (!uri.empty() && !checkVisibleASCII(uri)) return P(C::malformedObfsURI, uri);
        }
        if (ss.udpPort && *ss.udpPort == 0) return P(C::udpPortOutOfRange);
    }
    return std::nullopt;
}

std::optional<P> checkSSH(const ProxyDraft& d) { return d.ssh.problem(); }

// Expects the host already trimmed, as validate() passes it; a blank around an address could keep
// it from being recognized as an IP literal.
std::optional<P> checkTLS(const ProxyDraft& d, const std::string& host) {
    const auto& tls = d.tls;
    if (tls.omitsServerName && !platform::net::isIPAddressLiteral(host)) return P(C::serverNameOmittedForNamedHost);
    // The loop runs over pointers to the two optionals, so the first dereference gives the
    // optional and the second its text. Unset and blank both mean that no name was given.
    for (const auto* name : {&tls.serverName, &tls.verifyName}) {
        if (!*name) continue;
        auto t = checkTrim(**name);
        if (!t.empty() && !checkServerName(t)) return P(C::malformedTLSName, t);
    }
    for (const auto* pin : {&tls.certificateSHA256, &tls.publicKeySHA256}) {
        if (!*pin) continue;
        auto t = checkTrim(**pin);
        if (t.empty()) continue;
        // Both conditions must hold. The character test admits just hexadecimal digits and colons,
        // and the normalizer then decides whether they form a fingerprint: "AB:CD" passes the
        // first and is left to the second.
        bool ok = t.find_first_not_of("0123456789abcdefABCDEF:") == std::string::npos &&
                  ProxyTLSOptions::normalizedFingerprint(t).has_value();
        if (!ok) return P(C::malformedFingerprint, t);
    }
    for (const auto& entry : tls.alpn) {
        auto t = checkTrim(entry);
        if (t.empty()) continue;
        // ALPN sends the length of a protocol name in one byte, so 255 is the largest that fits.
        if (t.size() > 255 || !checkVisibleASCII(t)) return P(C::malformedALPN, t);
    }
    return std::nullopt;
}

} // namespace

// Blank leaves the setting unset and passes. Text that isn't a number and a number outside 1 to
// 128 give the same problem.
std::optional<ProxyDraft::Problem> ProxyDraft::http2MaxStreamsProblem(std::string_view text) {
    auto streams = checkTrim(text);
    if (!streams.empty()) {
        auto n = optiontext::parseDecimal(streams);
        if (!n || *n < 1 || *n > 128) return P(C::http2MaxStreamsOutOfRange);
    }
    return std::nullopt;
}

std::optional<ProxyDraft::Problem> ProxyDraft::http2HeadersProblem(std::string_view value) {
    auto text = checkTrimAll(value);
    if (text.empty()) return std::nullopt;
    auto headers = WebSocketHeader::parseLines(text);
    if (!headers) return P(C::malformedHTTP2Headers);
    // Most of these names describe a single HTTP/1.1 connection and have no place in an HTTP/2
    // request. They are compared with a lowercased name, so additions must be lowercase;
    // "Connection" is then caught like "connection", while the problem keeps the user's spelling.
    static const char* const refused[] = {"connection", "proxy-connection", "keep-alive", "transfer-encoding",
                                          "upgrade", "te", "host", "proxy-authorization"};
    for (const auto& h : *headers) {
        auto lower = optiontext::asciiLowercased(h.name);
        // A leading colon marks HTTP/2's pseudo-headers, such as :path, which can't be set as
        // ordinary headers. The test for an empty name protects the call to front().
        bool bad = !lower.empty() && lower.front() == ':';
        for (const char* r : refused) bad = bad || lower == r;
        if (bad) return P(C::refusedHTTP2Header, h.name);
    }
    return std::nullopt;
}

// The stream's security counts just for the three protocols that checkStream covers, so a REALITY
// setting held by a draft of another type has no effect. The same goes for ShadowTLS outside
// Shadowsocks.
bool ProxyDraft::tlsCannotPresentClientCertificate() const {
    if (kind != Kind::proxy) return false;
    if ((type == ProxyType::trojan || type == ProxyType::vmess || type == ProxyType::vless) &&
        stream.security.isReality())
        return true;
    return type == ProxyType::shadowsocks && shadowsocks.shadowTLS.has_value();
}

bool ProxyDraft::usesOwnTLS() const {
    if (kind != Kind::proxy) return false;
    if (tlsCannotPresentClientCertificate()) return true;
    if (type != ProxyType::vless) return false;
    // The temporary endpoint lets the endpoint type decide whether Vision runs over its own TLS,
    // instead of repeating that rule here. Just these three fields are copied, so if the rule
    // comes to depend on another, it has to be copied as well.
    ProxyTransportEndpoint endpoint;
    endpoint.type = type;
    endpoint.stream = stream;
    endpoint.vless = vless;
    return endpoint.runsVisionOverOwnTLS();
}

// A failed import is reported before the question of whether the connection could use the
// certificate at all. needsPassphrase is a problem here, although clientCertificateMessage gives
// no text for it.
std::optional<ProxyDraft::Problem> ProxyDraft::clientCertificateProblem() const {
    using K = KeyImportProblem::Case;
    if (kind != Kind::proxy) return std::nullopt;
    // Without TLS the certificate plays no part, so one kept in the draft, even a failed import,
    // doesn't block validation.
    if (!usesOrdinaryTLS() && !usesOwnTLS()) return std::nullopt;
    if (clientCertificateImportProblem) {
        switch (clientCertificateImportProblem->problemCase) {
        case K::unreadable: case K::noCertificate: return P(C::clientCertificateUnreadable);
        case K::noPrivateKey: return P(C::clientCertificateKeyMissing);
        case K::unsupportedKind: case K::clientKeyUnsupportedKind: return P(C::clientKeyUnsupportedKind);
        case K::unsupportedEncryption: case K::tooManyRounds: return P(C::clientKeyEncryptionUnsupported);
        case K::keyDoesNotMatchCertificate: return P(C::clientKeyDoesNotMatchCertificate);
        case K::pkcs12NeedsMacOS15: return P(C::clientCertificatePKCS12NeedsMacOS15);
        case K::needsPassphrase: return P(C::clientCertificateNeedsPassword);
        case K::wrongPassphrase: case K::pkcs12WrongPassword: return P(C::clientCertificateWrongPassword);
        }
    }
    // Here the certificate was read correctly, but REALITY or ShadowTLS has no way to present it.
    if (tls.clientIdentity && tlsCannotPresentClientCertificate()) return P(C::clientCertificateNeedsAppleTLS);
    return std::nullopt;
}

// The order decides which problem a user sees first, and later steps rely on earlier ones:
// checkTLS, for example, is handed a trimmed host that is known not to be empty.
std::optional<ProxyDraft::Problem> ProxyDraft::validate() const {
    if (checkTrim(name).empty()) return P(C::emptyName);
    // A direct entry has no server, so it returns here and its unused address, port and protocol
    // fields aren't looked at.
    if (kind == Kind::direct) {
        if (!outboundInterface) return P(C::interfaceRequired);
        if (!isInterfaceName(outboundInterface->name)) return P(C::malformedInterfaceName, outboundInterface->name);
        return std::nullopt;
    }
    auto trimmedHost = checkTrim(host);
    if (trimmedHost.empty()) return P(C::emptyHost);
    if (port < 1 || port > 65535) return P(C::portOutOfRange);
    if (privateNetworkRoutes) {
        // The filter is built just to see whether the routes parse, and the result is dropped. A
        // failure arrives as an exception, whose text becomes the detail of the problem. Blank
        // routes are skipped.
        auto routes = checkTrimAll(*privateNetworkRoutes);
        try {
            if (!routes.empty()) privateNetworkRoutesFilter(std::string_view(routes));
        } catch (const std::exception& error) {
            return P(C::invalidRoutes, error.what());
        }
    }
    if (outboundInterface) {
        if (!isInterfaceName(outboundInterface->name)) return P(C::malformedInterfaceName, outboundInterface->name);
        // Traffic to this machine stays on the loopback interface, so a server on localhost can't
        // be reached through a chosen interface.
        if (NonProxyableNetworks::isLocalhostName(trimmedHost)) return P(C::interfaceOnLoopback);
    }
    // The stream comes before the per-type checks, so a VLESS draft with faults in both REALITY
    // and Vision reports REALITY first.
    if (type == ProxyType::trojan || type == ProxyType::vmess || type == ProxyType::vless)
        if (auto p = checkStream(*this)) return p;
    if (auto p = checkPerType(*this)) return p;
    if (type == ProxyType::h2Connect || type == ProxyType::trustTunnel)
        if (auto p = checkHTTP2(*this)) return p;
    if (type == ProxyType::tuic || type == ProxyType::trustTunnel || type == ProxyType::ssh)
        if (checkTrim(username.value_or(std::string())).empty()) return P(C::usernameRequired);
    if (type == ProxyType::shadowsocks)
        if (auto p = checkShadowsocks(*this)) return p;
    if (type == ProxyType::ssh)
        if (auto p = checkSSH(*this)) return p;
    // This stops a draft only when UDP was turned on explicitly and no relay can carry it. An
    // unset choice passes.
    if (supportsUDP && *supportsUDP && carriesUDPChoice(type) && !effectiveUDPRelay()) return P(C::udpUnavailable);
    // This stands outside the ordinary TLS condition because it also covers protocols that run
    // their own TLS.
    if (auto p = clientCertificateProblem()) return p;
    if (usesOrdinaryTLS())
        if (auto p = checkTLS(*this, trimmedHost)) return p;
    return std::nullopt;
}

} // namespace muvelo

namespace muvelo {

// The private key comes before the host keys. P and C are the aliases from the unnamed namespace
// above, so this definition depends on staying in the same source file.
std::optional<ProxyDraft::Problem> ProxyDraft::SSHFields::problem() const {
    using K = KeyImportProblem::Case;
    if (keyProblem) {
        switch (keyProblem->problemCase) {
        case K::needsPassphrase: return P(C::sshPrivateKeyNeedsPassphrase);
        case K::wrongPassphrase: return P(C::sshPrivateKeyWrongPassphrase);
        case K::unsupportedEncryption: case K::tooManyRounds: return P(C::privateKeyEncryptionUnsupported);
        case K::unsupportedKind: return P(C::sshPrivateKeyUnsupportedKind);
        // Other import problems, including those that concern certificates, are reported as a key
        // that can't be read.
        default: return P(C::sshPrivateKeyUnreadable);
        }
    }
    // The text can hold several host keys, with one result for each. Valid ones are skipped and
    // the first bad one ends the check, so later errors appear after it is corrected.
    for (const auto& result : SSHHostKeyText::parseText(hostKeys)) {
        const auto* problem = std::get_if<SSHHostKeyPinProblem>(&result);
        if (!problem) continue;
        if (const auto* bad = std::get_if<SSHHostKeyPinProblem::Malformed>(&problem->value)) return P(C::sshHostKeyMalformed, bad->text);
        if (const auto* type = std::get_if<SSHHostKeyPinProblem::UnsupportedType>(&problem->value))
            return P(C::sshHostKeyUnsupportedType, type->word);
        // What is neither malformed nor of an unsupported type is taken to be a private key pasted
        // by mistake. A new alternative in SSHHostKeyPinProblem would get this message too unless
        // it is tested above.
        return P(C::sshHostKeyIsPrivateKey);
    }
    return std::nullopt;
}

} // namespace muvelo

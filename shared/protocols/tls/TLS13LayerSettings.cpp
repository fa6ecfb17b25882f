#include "shared/protocols/tls/TLS13LayerSettings.h"

#include "platform/net/Endpoint.h"
#include "platform/tls/TLS13Error.h"

namespace muvelo {

platform::crypto::MLKEM768::PrivateKey defaultKEMKeyMaker() { return platform::crypto::MLKEM768::PrivateKey::generate(); }

std::optional<std::string> OrdinaryTLSLayerSettings::serverNameToSend(const TLSClientSettings& settings) {
    if (settings.options.omitsServerName) return std::nullopt;
    const std::string& configured = settings.options.serverName ? *settings.options.serverName : settings.host;
    const std::size_t first = configured.find_first_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    const std::string name = configured.substr(first, configured.find_last_not_of(" \t") - first + 1);
    std::string literal = name;
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
    if (platform::net::isIPAddressLiteral(literal)) return std::nullopt;
    return name;
}

TLS13ClientHello OrdinaryTLSLayerSettings::makeHello() const {
    std::vector<TLSBytes> alpn;
    for (const std::string& protocol : settings.options.alpn) alpn.emplace_back(protocol.begin(), protocol.end());
    if (alpn.empty()) alpn = TLS13ClientHello::defaultALPN();
    TLS13ClientHello hello = TLS13ClientHello::make(serverNameToSend(settings), makeKEMKey(), environment, alpn);
    const Bytes sessionID = environment.randomBytes(TLS13ClientHello::sessionIDByteCount);
    if (sessionID.size() != TLS13ClientHello::sessionIDByteCount) throw TLS13Error::malformed("random source");
    std::copy(sessionID.begin(), sessionID.end(),
              hello.message.begin() + static_cast<std::ptrdiff_t>(TLS13ClientHello::sessionIDOffset));
    return hello;
}

} // namespace muvelo

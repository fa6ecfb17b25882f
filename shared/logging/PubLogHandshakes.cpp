/*
 * Logs the steps of opening a connection through a proxy server, for SOCKS5, HTTP CONNECT, Trojan
 * and Shadowsocks. Starts and outcomes are logged mainly at info and the exchanges inside a SOCKS5
 * handshake mainly at debug, so an info log shows that a handshake began and ended but not where
 * it stalled. The methods keep no state and do not pair a start with its end; the caller must call
 * them in protocol order for the log to read correctly.
 */
#include "shared/logging/PubLog.h"
#include "shared/logging/PubLogText.h"

namespace muvelo {

using L = LogLevel;

void PubLog::infoSOCKS5TunnelEstablished(std::string_view host, std::uint16_t port) const noexcept {
    if (on(L::info)) put(L::info, "SOCKS5 tunnel established to ", host, ":", port);
}

void PubLog::infoSendingTrojanRequest(std::string_view host, std::uint16_t port) const noexcept {
    if (on(L::info)) put(L::info, "Sending Trojan request for ", host, ":", port);
}

void PubLog::infoTrojanRequestSent() const noexcept {
    if (on(L::info)) write(L::info, "Trojan request sent");
}

void PubLog::infoTrojanTunnelEstablished(std::string_view host, std::uint16_t port) const noexcept {
    if (on(L::info)) put(L::info, "Trojan tunnel established to ", host, ":", port);
}

void PubLog::infoShadowsocksTunnelOpen(std::string_view host, std::uint16_t port) const noexcept {
    if (on(L::info)) put(L::info, "Shadowsocks tunnel open to ", host, ":", port);
}

// shadowTLS packs two facts into one number: the low byte is the version minus 2, and bit 0x100
// says the certificate came compressed. For example 0x101 gives 1 + 2, so "v3", and
// "brotli-compressed"; 0x001 gives "v3" and "sent whole". Whoever packs the value must use the
// same layout.
void PubLog::infoShadowsocksOverShadowTLSOpen(std::string_view host, std::uint16_t port,
                                              std::uint16_t shadowTLS) const noexcept {
    if (!on(L::info)) return;
    // The mask keeps the compression flag out of the version; without it 0x101 would print as
    // v259.
    const unsigned version = (shadowTLS & 0xFFu) + 2u;
    const bool compressed = (shadowTLS & 0x100u) != 0;
    put(L::info, "Shadowsocks tunnel open to ", host, ":", port, " over ShadowTLS v", version,
        " (the handshake server's certificate ", compressed ? "brotli-compressed" : "sent whole", ")");
}

void PubLog::infoStartingSOCKS5UDPAssociate() const noexcept {
    if (on(L::info)) write(L::info, "Starting SOCKS5 UDP ASSOCIATE");
}

void PubLog::infoStartingHTTPConnect(std::string_view targetHost, std::uint16_t targetPort) const noexcept {
    if (on(L::info)) put(L::info, "Starting HTTP CONNECT to ", targetHost, ":", targetPort);
}

void PubLog::infoHTTPConnectEstablished() const noexcept {
    if (on(L::info)) write(L::info, "HTTP CONNECT tunnel established");
}

// For a reply that arrived with data of the destination's behind it; infoHTTPConnectEstablished is
// the plain form. A count of zero is still printed.
void PubLog::infoHTTPConnectEstablishedWithBytes(std::size_t bytes) const noexcept {
    if (on(L::info))
        put(L::info, "HTTP CONNECT tunnel established; ", bytes, " bytes of the destination's came with the reply");
}

void PubLog::infoStartingSOCKS5Handshake(std::string_view targetHost, std::uint16_t targetPort) const noexcept {
    if (on(L::info)) put(L::info, "Starting SOCKS5 handshake to ", targetHost, ":", targetPort);
}

void PubLog::debugSentSOCKS5Greeting() const noexcept {
    if (on(L::debug)) write(L::debug, "Sent SOCKS5 greeting");
}

// Logs the method number from the server's reply as it came, without turning it into a name.
void PubLog::debugServerSelectedAuthMethod(std::uint8_t methodByte) const noexcept {
    if (on(L::debug)) put(L::debug, "Server selected auth method: ", methodByte);
}

void PubLog::debugSOCKS5AuthSucceeded() const noexcept {
    if (on(L::debug)) write(L::debug, "SOCKS5 authentication successful");
}

void PubLog::debugSentSOCKS5Connect(std::string_view targetHost, std::uint16_t targetPort) const noexcept {
    if (on(L::debug)) put(L::debug, "Sent CONNECT request for ", targetHost, ":", targetPort);
}

void PubLog::debugSOCKS5ConnectSucceeded() const noexcept {
    if (on(L::debug)) write(L::debug, "SOCKS5 CONNECT succeeded");
}

// Closes the sequence opened by infoStartingSOCKS5Handshake; the greeting, authentication and
// CONNECT lines between them are at debug.
void PubLog::infoSOCKS5HandshakeCompleted() const noexcept {
    if (on(L::info)) write(L::info, "SOCKS5 handshake completed successfully");
}

void PubLog::debugSentUDPAssociate() const noexcept {
    if (on(L::debug)) write(L::debug, "Sent UDP ASSOCIATE request");
}

// The address printed is the relay's, where datagrams are to be sent, not the final destination's.
void PubLog::infoUDPAssociateSucceeded(std::string_view relayHost, std::uint16_t relayPort) const noexcept {
    if (on(L::info)) put(L::info, "UDP ASSOCIATE succeeded: ", relayHost, ":", relayPort);
}

void PubLog::infoShadowsocksRequestOpened(std::string_view host, std::uint16_t port, std::uint64_t msAfterReady,
                                          bool withFirstBytes) const noexcept {
    // The flag picks one word, so the line ends "with the first bytes" or "without the first
    // bytes".
    if (on(L::info))
        put(L::info, "Shadowsocks request to ", host, ":", port, " opened ", msAfterReady, " ms after ready, ",
            withFirstBytes ? "with" : "without", " the first bytes");
}

void PubLog::infoPooledConnectionNote(std::string_view proxyName, std::string_view note) const noexcept {
    if (on(L::info)) put(L::info, proxyName, ": ", note);
}

} // namespace muvelo

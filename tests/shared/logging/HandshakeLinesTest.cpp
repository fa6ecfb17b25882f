/*
 * Pins the wording, level and category of the log lines written while a connection through a proxy
 * server is set up, mainly over SOCKS5, Trojan, Shadowsocks and HTTP CONNECT. The single test
 * takes the proxy logger and hands checkRows a table, in which a row holds a label, a closure that
 * writes one line, and the level, category and text expected from it. Changing a writer's wording
 * or level therefore means changing its row in the same step.
 */
#include <gtest/gtest.h>

#include "CatalogueHarness.h"

namespace muvelo::testing {
namespace {


// Where a writer chooses between wordings, it has a row for each choice, with a suffix on the
// label to tell them apart. For example, 0x000 gives ShadowTLS v2 with the certificate sent whole
// and 0x101 gives v3 with it brotli-compressed, while true and false give "with" and "without the
// first bytes". Edge values are printed as they come: ports 0 and 65535, and auth method 255,
// which stays a debug line just like method 2.
TEST(PubLogCatalogue, ProxyHandshakes) {
    const auto& p = PubLog::proxy();
    // The category column must name the logger that the closure uses, so it is "proxy" throughout.
    // For SOCKS5 the level follows the step: the start and the completion of a handshake are info,
    // and the single messages between them are debug.
    checkRows({
        {"infoSOCKS5TunnelEstablished", [&] { p.infoSOCKS5TunnelEstablished("example.com", 443); }, info, "proxy",
         "SOCKS5 tunnel established to example.com:443"},
        {"infoSendingTrojanRequest", [&] { p.infoSendingTrojanRequest("example.com", 443); }, info, "proxy",
         "Sending Trojan request for example.com:443"},
        {"infoTrojanRequestSent", [&] { p.infoTrojanRequestSent(); }, info, "proxy", "Trojan request sent"},
        {"infoTrojanTunnelEstablished", [&] { p.infoTrojanTunnelEstablished("1.2.3.4", 80); }, info, "proxy",
         "Trojan tunnel established to 1.2.3.4:80"},
        {"infoShadowsocksTunnelOpen", [&] { p.infoShadowsocksTunnelOpen("a.b", 65535); }, info, "proxy",
         "Shadowsocks tunnel open to a.b:65535"},
        {"infoShadowsocksOverShadowTLSOpen v2", [&] { p.infoShadowsocksOverShadowTLSOpen("a.b", 443, 0x000); }, info,
         "proxy", "Shadowsocks tunnel open to a.b:443 over ShadowTLS v2 (the handshake server's certificate sent whole)"},
        {"infoShadowsocksOverShadowTLSOpen v3 brotli", [&] { p.infoShadowsocksOverShadowTLSOpen("a.b", 443, 0x101); },
         info, "proxy",
         "Shadowsocks tunnel open to a.b:443 over ShadowTLS v3 (the handshake server's certificate brotli-compressed)"},
        {"infoStartingSOCKS5UDPAssociate", [&] { p.infoStartingSOCKS5UDPAssociate(); }, info, "proxy",
         "Starting SOCKS5 UDP ASSOCIATE"},
        {"infoStartingHTTPConnect", [&] { p.infoStartingHTTPConnect("2001:db8::1", 8080); }, info, "proxy",
         "Starting HTTP CONNECT to 2001:db8::1:8080"},
        {"infoHTTPConnectEstablished", [&] { p.infoHTTPConnectEstablished(); }, info, "proxy",
         "HTTP CONNECT tunnel established"},
        {"infoHTTPConnectEstablishedWithBytes", [&] { p.infoHTTPConnectEstablishedWithBytes(17); }, info, "proxy",
         "HTTP CONNECT tunnel established; 17 bytes of the destination's came with the reply"},
        {"infoStartingSOCKS5Handshake", [&] { p.infoStartingSOCKS5Handshake("h", 1080); }, info, "proxy",
         "Starting SOCKS5 handshake to h:1080"},
        {"debugSentSOCKS5Greeting", [&] { p.debugSentSOCKS5Greeting(); }, debug, "proxy", "Sent SOCKS5 greeting"},
        {"debugServerSelectedAuthMethod", [&] { p.debugServerSelectedAuthMethod(2); }, debug, "proxy",
         "Server selected auth method: 2"},
        {"debugServerSelectedAuthMethod none acceptable", [&] { p.debugServerSelectedAuthMethod(255); }, debug, "proxy",
         "Server selected auth method: 255"},
        {"debugSOCKS5AuthSucceeded", [&] { p.debugSOCKS5AuthSucceeded(); }, debug, "proxy",
         "SOCKS5 authentication successful"},
        {"debugSentSOCKS5Connect", [&] { p.debugSentSOCKS5Connect("h", 443); }, debug, "proxy",
         "Sent CONNECT request for h:443"},
        {"debugSOCKS5ConnectSucceeded", [&] { p.debugSOCKS5ConnectSucceeded(); }, debug, "proxy",
         "SOCKS5 CONNECT succeeded"},
        {"infoSOCKS5HandshakeCompleted", [&] { p.infoSOCKS5HandshakeCompleted(); }, info, "proxy",
         "SOCKS5 handshake completed successfully"},
        {"debugSentUDPAssociate", [&] { p.debugSentUDPAssociate(); }, debug, "proxy", "Sent UDP ASSOCIATE request"},
        {"infoUDPAssociateSucceeded", [&] { p.infoUDPAssociateSucceeded("10.0.0.1", 0); }, info, "proxy",
         "UDP ASSOCIATE succeeded: 10.0.0.1:0"},
        {"infoShadowsocksRequestOpened with", [&] { p.infoShadowsocksRequestOpened("h", 443, 12, true); }, info, "proxy",
         "Shadowsocks request to h:443 opened 12 ms after ready, with the first bytes"},
        {"infoShadowsocksRequestOpened without", [&] { p.infoShadowsocksRequestOpened("h", 443, 0, false); }, info,
         "proxy", "Shadowsocks request to h:443 opened 0 ms after ready, without the first bytes"},
        {"infoPooledConnectionNote", [&] { p.infoPooledConnectionNote("HK 1", "reused a warm connection"); }, info,
         "proxy", "HK 1: reused a warm connection"},
    });
}

} // namespace
} // namespace muvelo::testing

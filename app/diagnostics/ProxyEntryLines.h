#pragma once

// The one-line summary of a proxy server in the configuration snapshot: where it is, how UDP, failures,
// private networks and the interface are handled, and a phrase for each option in use. Secrets appear
// only as words that say whether they are set.

#include "app/diagnostics/SnapshotSection.h"

#include <optional>
#include <string>

namespace muvelo {

std::string renderProxyLine(const SnapshotProxy& proxy);
// "local", "LAN" or "remote".
std::string hostLocality(const std::string& host);

std::string privateNetworkText(const SnapshotProxy& proxy);
std::optional<std::string> tlsSummary(const ProxyTLSOptions& tls);
std::string clientCertificateText(const ProxyKeyMaterial& identity);
std::optional<std::string> streamSummary(const ProxyStreamOptions& stream, const std::string& proxyType);
std::string realitySummary(const RealityOptions& reality);
std::optional<std::string> hysteria2Summary(const std::optional<Hysteria2Options>& options);
std::string tuicSummary(const TUICOptions& options);
std::string http2Summary(const HTTP2ProxyOptions& options);
std::optional<std::string> masqueSummary(const std::optional<MASQUEOptions>& options);
std::string shadowTLSSummary(const ShadowTLSOptions& shadowTLS, const ShadowsocksOptions& shadowsocks);
std::string simpleObfsSummary(const SimpleObfsOptions& obfs, const ShadowsocksOptions& shadowsocks);
std::string sshSummary(const SnapshotSSH& ssh);

} // namespace muvelo

#pragma once

// The readers of share links by scheme. Each takes the text after "scheme://" as written (query and
// fragment included) and returns a candidate, or a skipped entry whose reason names what could not
// be used. None of them throws.

#include "app/subscriptions/SubscriptionImport.h"
#include "shared/model/ProxyType.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo::SubscriptionImport {

// A candidate named `name` (the draft too) whose draft is a new draft's defaults with this kind and
// server; the readers fill in the rest.
Candidate linkCandidate(std::string name, ProxyType type, const std::string& host, std::int64_t port);

// "ss": method and password in the user information (plain or Base64), or the whole link in Base64.
Entry parseShadowsocksLink(std::string_view text);
Entry parseLegacyShadowsocksLink(std::string_view text);
// The Shadowsocks node of a link or of a SIP008 server; `statedUDP` is whether the server carries UDP.
Entry shadowsocksCandidate(const std::optional<std::string>& nameText, const std::string& host, std::int64_t port,
                           std::string_view methodText, const std::string& password,
                           const std::optional<std::string>& pluginText, bool statedUDP);
// "socks", "socks5", "socks5h".
Entry parseSOCKSLink(std::string_view text);
// "http" and "https"; a path other than "/" is a link to another subscription, not a proxy.
Entry parseHTTPLink(std::string_view text, bool https);

// "hysteria2" and "hy2"; a list of hopping ports may stand in place of the port.
Entry parseHysteria2Link(std::string_view text);
// "tuic" (version 5: UUID and password).
Entry parseTUICLink(std::string_view text);
// "anytls".
Entry parseAnyTLSLink(std::string_view text);

// "vless", and the URI form of "vmess" links (`type` VMess), which shares its form.
Entry parseVLESSLink(std::string_view text, ProxyType type);
// "trojan" and "trojan-go" (which defaults to port 443 and may carry an obfs-local plugin).
Entry parseTrojanLink(std::string_view text, bool trojanGo);
// "vmess" in any of its three forms: the URI form, the Base64 of a JSON object, or the Base64 of
// "cipher:id@host:port" followed by a query in clear.
Entry parseVMessLink(std::string_view text);
Entry parseVMessJSONLink(std::string_view json);
// `rest` is what follows the cipher and its ":": id, "@", host, port, then the link's query and fragment.
Entry parseVMessCipherLink(std::string_view rest, std::string_view cipher);

} // namespace muvelo::SubscriptionImport

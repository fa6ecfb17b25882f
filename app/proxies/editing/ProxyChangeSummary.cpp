#include "app/proxies/editing/ProxyChangeSummary.h"

#include "platform/foundation/CompilerWarnings.h"

#include <string_view>
#include <vector>

namespace muvelo {

namespace {

constexpr std::string_view summaryArrow = " \u2192 ";

// The items of one summary, in the order they are added.
class SummaryItems {
public:
    void add(std::string_view label, std::string_view value) {
        std::string item(label);
        item += ": ";
        item += value;
        items_.push_back(std::move(item));
    }
    bool empty() const { return items_.empty(); }
    std::string joined() const {
        std::string out;
        for (const std::string& item : items_) {
            if (!out.empty()) out += ", ";
            out += item;
        }
        return out;
    }

private:
    std::vector<std::string> items_;
};

std::string_view summaryOnOff(bool on) { return on ? "on" : "off"; }

std::optional<std::string> summaryInterfaceName(const ProxyDraft& draft) {
    if (!draft.outboundInterface) return std::nullopt;
    return draft.outboundInterface->name;
}

std::string summaryAddress(const ProxyDraft& draft) { return draft.host + ":" + std::to_string(draft.port); }

// A change that names only whether a secret-like value is there now: "set", "removed" or, when both
// sides have one, "replaced".
template <typename T>
std::string_view summaryPresence(const std::optional<T>& before, const std::optional<T>& after) {
    if (!before) return "set";
    if (!after) return "removed";
    return "replaced";
}

void summaryTLS(const ProxyTLSOptions& before, const ProxyTLSOptions& after, SummaryItems& items) {
    if (before.serverName != after.serverName || before.omitsServerName != after.omitsServerName) {
        items.add("SNI", after.omitsServerName ? "none" : after.serverName.value_or("the host"));
    }
    if (before.verifyName != after.verifyName) items.add("verify name", after.verifyName.value_or("the SNI"));
    if (before.alpn != after.alpn) {
        std::string list;
        for (const std::string& protocol : after.alpn) {
            if (!list.empty()) list += ",";
            list += protocol;
        }
        items.add("ALPN", list.empty() ? std::string("none") : list);
    }
    if (before.certificateSHA256 != after.certificateSHA256) {
        items.add("certificate pin", after.certificateSHA256 ? "set" : "removed");
    }
    if (before.publicKeySHA256 != after.publicKeySHA256) {
        items.add("public-key pin", after.publicKeySHA256 ? "set" : "removed");
    }
    if (before.skipsCertificateVerification != after.skipsCertificateVerification) {
        items.add("certificate verification", after.skipsCertificateVerification ? "skipped" : "on");
    }
    if (before.clientIdentity != after.clientIdentity) {
        items.add("client certificate", summaryPresence(before.clientIdentity, after.clientIdentity));
    }
}

void summaryShadowsocksExtras(const std::optional<ShadowsocksOptions>& before, const ShadowsocksOptions& after,
                              SummaryItems& items) {
    const std::optional<ShadowTLSOptions> oldShadowTLS = before ? before->shadowTLS : std::nullopt;
    const std::optional<SimpleObfsOptions> oldObfs = before ? before->obfs : std::nullopt;
    const std::optional<std::uint16_t> oldUDPPort = before ? before->udpPort : std::nullopt;

    if (after.shadowTLS) {
        if (!oldShadowTLS || oldShadowTLS->version != after.shadowTLS->version) {
            items.add("ShadowTLS", after.shadowTLS->version == ShadowTLSVersion::v2 ? "v2" : "v3");
        } else if (oldShadowTLS->serverName != after.shadowTLS->serverName ||
                   oldShadowTLS->password != after.shadowTLS->password) {
            items.add("ShadowTLS settings", "changed");
        }
    } else if (oldShadowTLS) {
        items.add("ShadowTLS", "off");
    }
    if (after.obfs) {
        if (!oldObfs || oldObfs->mode != after.obfs->mode) {
            items.add("simple-obfs", after.obfs->mode == SimpleObfsOptions::Mode::http ? "http" : "tls");
        } else if (oldObfs->host != after.obfs->host || oldObfs->uri != after.obfs->uri) {
            items.add("simple-obfs settings", "changed");
        }
    } else if (oldObfs) {
        items.add("simple-obfs", "off");
    }
    // g++ 12 warns that the comparison reads an unset port's value, which it never does (a known false positive).
    MUVELO_GCC12_WARNINGS_PUSH MUVELO_GCC12_IGNORE("-Wmaybe-uninitialized")
    if (oldUDPPort != after.udpPort) {
        items.add("UDP port", after.udpPort ? std::to_string(*after.udpPort) : std::string("the proxy's"));
    }
    MUVELO_GCC12_WARNINGS_POP
}

bool summaryCarriesStream(ProxyType type) {
    return type == ProxyType::trojan || type == ProxyType::vmess || type == ProxyType::vless;
}

std::string_view summaryTransportName(ProxyStreamOptions::Transport transport) {
    using Transport = ProxyStreamOptions::Transport;
    switch (transport) {
    case Transport::tcp: return "tcp";
    case Transport::webSocket: return "ws";
    case Transport::httpUpgrade: return "httpupgrade";
    case Transport::httpHeader: return "http";
    case Transport::grpc: return "grpc";
    case Transport::xhttp: return "xhttp";
    }
    return "tcp";
}

// A gRPC service name as compared: trimmed of white space, with "/" alone counting as none.
std::string_view summaryServiceName(std::string_view path) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = path.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    path = path.substr(first, path.find_last_not_of(blanks) - first + 1);
    return path == "/" ? std::string_view() : path;
}

bool summaryRealityDiffers(const RealityOptions& before, const RealityOptions& after) {
    return before.serverName != after.serverName || before.publicKey != after.publicKey ||
           before.shortID != after.shortID || before.fingerprint != after.fingerprint;
}

// The stream items; nothing unless the new type carries a stream.
void summaryStream(const ProxyDraft& before, const ProxyDraft& after, SummaryItems& items) {
    if (!summaryCarriesStream(after.type)) return;
    using Transport = ProxyStreamOptions::Transport;
    const ProxyStreamOptions oldStream = summaryCarriesStream(before.type) ? before.stream : ProxyStreamOptions{};
    const ProxyStreamOptions& newStream = after.stream;

    const auto securityKind = [](const StreamSecurity& security) { return security.value.index(); };
    const bool securityDiffers = securityKind(oldStream.security) != securityKind(newStream.security);
    const bool realityInvolved = oldStream.security.isReality() || newStream.security.isReality();
    if (securityDiffers && (after.type != ProxyType::trojan || realityInvolved)) {
        if (newStream.security.isReality()) items.add("security", "REALITY");
        else items.add("TLS", summaryOnOff(newStream.security.isTLS()));
    }
    const RealityOptions* oldReality = oldStream.security.realityOptions();
    const RealityOptions* newReality = newStream.security.realityOptions();
    if (oldReality && newReality && summaryRealityDiffers(*oldReality, *newReality)) {
        items.add("REALITY settings", "changed");
    }
    if (oldStream.transport != newStream.transport) items.add("transport", summaryTransportName(newStream.transport));

    switch (newStream.transport) {
    case Transport::tcp:
        return;
    case Transport::grpc:
        if (summaryServiceName(oldStream.path) != summaryServiceName(newStream.path)) {
            items.add("service name", "changed");
        }
        if (oldStream.host != newStream.host) items.add("authority", newStream.host ? "set" : "the server's");
        if (oldStream.grpcMultiMode != newStream.grpcMultiMode) {
            items.add("mode", newStream.grpcMultiMode ? "multi" : "gun");
        }
        return;
    case Transport::webSocket:
    case Transport::httpUpgrade:
    case Transport::httpHeader:
    case Transport::xhttp:
        break;
    }
    if (oldStream.path != newStream.path) items.add("path", "changed");
    if (oldStream.host != newStream.host) items.add("Host", newStream.host ? "set" : "the server's");
    if (oldStream.headers != newStream.headers) items.add("headers", std::to_string(newStream.headers.size()));
    if (newStream.transport == Transport::webSocket && oldStream.maxEarlyData != newStream.maxEarlyData) {
        items.add("early data", std::to_string(newStream.maxEarlyData));
    }
    if (newStream.transport == Transport::httpUpgrade && oldStream.fastOpen != newStream.fastOpen) {
        items.add("fast open", summaryOnOff(newStream.fastOpen));
    }
}

bool summaryCarriesUDPItem(ProxyType type) {
    switch (type) {
    case ProxyType::http: case ProxyType::https: case ProxyType::trustTunnel: case ProxyType::ssh:
        return false;
    default:
        return true;
    }
}

// Ports and hop interval, as Hysteria2 and TUIC write them.
void summaryHopping(const std::optional<HopPortSet>& oldPorts, const std::optional<HopInterval>& oldInterval,
                    const std::optional<HopPortSet>& newPorts, const std::optional<HopInterval>& newInterval,
                    SummaryItems& items) {
    if (oldPorts != newPorts) items.add("ports", newPorts ? newPorts->text() : std::string("the proxy's port"));
    if (oldInterval != newInterval && newPorts && newPorts->count() >= 2) {
        items.add("hop interval", (newInterval ? newInterval->text() : std::string("30")) + "s");
    }
}

void summaryHysteria2(const std::optional<Hysteria2Options>& before, const Hysteria2Options& after, SummaryItems& items) {
    const Hysteria2Options old = before.value_or(Hysteria2Options{});
    summaryHopping(old.ports, old.hopInterval, after.ports, after.hopInterval, items);
    const auto& oldObfuscation = old.obfuscation;
    const auto& newObfuscation = after.obfuscation;
    const bool kindDiffers = oldObfuscation.has_value() != newObfuscation.has_value() ||
                             (oldObfuscation && oldObfuscation->kind != newObfuscation->kind);
    if (kindDiffers) {
        std::string_view name = "none";
        if (newObfuscation) name = newObfuscation->kind == Hysteria2Obfuscation::Kind::gecko ? "gecko" : "salamander";
        items.add("obfuscation", name);
    } else if (oldObfuscation && (oldObfuscation->password != newObfuscation->password ||
                                  oldObfuscation->minimumPacketSize != newObfuscation->minimumPacketSize ||
                                  oldObfuscation->maximumPacketSize != newObfuscation->maximumPacketSize)) {
        items.add("obfuscation", "changed");
    }
    if (old.downloadMbps != after.downloadMbps) {
        items.add("download", after.downloadMbps ? std::to_string(*after.downloadMbps) + " Mbps" : std::string("unset"));
    }
}

void summaryTUIC(const ProxyDraft& before, const ProxyDraft& after, SummaryItems& items) {
    const TUICOptions old = before.tuicOptions().value_or(TUICOptions{});
    const TUICOptions now = after.tuicOptions().value_or(TUICOptions{});
    // The user name field holds the TUIC user id, a secret of sorts: named, never shown.
    if (before.type == ProxyType::tuic && before.username != after.username) items.add("UUID", "changed");
    using Mode = TUICOptions::UDPRelayMode;
    const Mode oldMode = old.udpRelayMode.value_or(Mode::native);
    const Mode newMode = now.udpRelayMode.value_or(Mode::native);
    if (oldMode != newMode) items.add("UDP relay mode", newMode == Mode::quic ? "quic" : "native");
    summaryHopping(old.ports, old.hopInterval, now.ports, now.hopInterval, items);
}

void summarySSH(const std::optional<SSHOptions>& before, const SSHOptions& after, SummaryItems& items) {
    const SSHOptions old = before.value_or(SSHOptions{});
    if (old.privateKey != after.privateKey) {
        items.add("private key", summaryPresence(old.privateKey, after.privateKey));
    }
    if (old.hostKeys != after.hostKeys) items.add("host keys pinned", std::to_string(after.hostKeys.size()));
    if (old.acceptsAnyHostKey != after.acceptsAnyHostKey) {
        items.add("host key verification", after.acceptsAnyHostKey ? "off" : "on");
    }
}

void summaryDirect(const ProxyDraft& before, const ProxyDraft& after, SummaryItems& items) {
    const auto oldName = summaryInterfaceName(before);
    const auto newName = summaryInterfaceName(after);
    if (oldName != newName) {
        items.add("interface", oldName.value_or("none") + std::string(summaryArrow) + newName.value_or("none"));
    }
    if (before.dnsFollowsInterface != after.dnsFollowsInterface) {
        items.add("DNS through it", summaryOnOff(after.dnsFollowsInterface));
    }
    if (before.canReachPrivateNetwork != after.canReachPrivateNetwork) {
        items.add("private addresses through it", summaryOnOff(after.canReachPrivateNetwork));
    }
}

void summaryProxy(const ProxyDraft& before, const ProxyDraft& after, SummaryItems& items) {
    if (before.type != after.type) {
        items.add("type", std::string(displayName(before.type)) + std::string(summaryArrow) +
                              std::string(displayName(after.type)));
    }
    if (before.host != after.host || before.port != after.port) {
        items.add("address", summaryAddress(before) + std::string(summaryArrow) + summaryAddress(after));
    }
    const auto oldInterface = summaryInterfaceName(before);
    const auto newInterface = summaryInterfaceName(after);
    if (oldInterface != newInterface) {
        items.add("interface",
                  oldInterface.value_or("auto") + std::string(summaryArrow) + newInterface.value_or("auto"));
    }
    summaryTLS(before.tls, after.tls, items);

    if (const auto shadowsocks = after.shadowsocksOptions()) {
        const auto old = before.shadowsocksOptions();
        if (!old || old->method != shadowsocks->method) items.add("cipher", shadowsocks->method.rawValue());
        summaryShadowsocksExtras(old, *shadowsocks, items);
    }

    if (after.type == ProxyType::vmess) {
        if (before.type != ProxyType::vmess || before.vmess.security != after.vmess.security) {
            items.add("cipher", rawValue(after.vmess.security));
        }
        summaryStream(before, after, items);
    } else {
        summaryStream(before, after, items);
        if (after.type == ProxyType::vless) {
            const VLESSOptions old = before.type == ProxyType::vless ? before.vless : VLESSOptions{};
            if (old != after.vless) items.add("flow", after.vless.flow == VLESSFlow::vision ? "xtls-rprx-vision" : "none");
        }
    }

    if (summaryCarriesUDPItem(after.type)) {
        if (before.effectiveUDPRelay() != after.effectiveUDPRelay()) {
            items.add("UDP", summaryOnOff(after.effectiveUDPRelay()));
        }
        if (after.type == ProxyType::vmess || after.type == ProxyType::vless) {
            const bool oldCarries = before.type == ProxyType::vmess || before.type == ProxyType::vless;
            const V2RayPacketEncoding old = oldCarries ? before.packetEncoding : V2RayPacketEncoding::plain;
            if (old != after.packetEncoding) {
                items.add("UDP encoding", after.packetEncoding == V2RayPacketEncoding::xudp ? "xudp" : "plain");
            }
        }
    }

    if (const auto hysteria2 = after.hysteria2Options()) summaryHysteria2(before.hysteria2Options(), *hysteria2, items);
    if (after.kind == ProxyDraft::Kind::proxy && after.type == ProxyType::tuic) summaryTUIC(before, after, items);
    if (const auto ssh = after.sshOptions()) summarySSH(before.sshOptions(), *ssh, items);
    if (after.kind == ProxyDraft::Kind::proxy && after.type == ProxyType::anytls) {
        const auto oldClient = before.anytlsOptions();
        const auto newClient = after.anytlsOptions();
        if (oldClient != newClient) items.add("client name", newClient ? "own" : "none");
    }
}

} // namespace

std::string ProxyChangeSummary::entrySummary(const ProxyDraft& draft) {
    if (draft.kind == ProxyDraft::Kind::direct) return "Direct via " + summaryInterfaceName(draft).value_or("?");
    return std::string(displayName(draft.type)) + " " + summaryAddress(draft);
}

std::string ProxyChangeSummary::changeSummary(const ProxyDraft& before, const ProxyDraft& after) {
    SummaryItems items;
    if (after.kind == ProxyDraft::Kind::direct) summaryDirect(before, after, items);
    else summaryProxy(before, after, items);
    return items.empty() ? entrySummary(after) : items.joined();
}

} // namespace muvelo

#include "app/proxies/ProxyDraftStorage.h"

#include <string>

namespace muvelo {

ProxyDraft proxyDraft(const ProxyServerProfile& profile) {
    ProxyDraft d;
    d.kind = ProxyDraft::Kind::proxy;
    d.name = profile.name();
    d.type = profile.type();
    d.host = profile.host();
    d.port = profile.port();
    d.username = profile.username();
    d.privateNetworkRoutes = profile.privateNetworkRoutes();
    d.failureBehavior = profile.failureBehavior().value_or(ProxyFailureBehavior::block);
    d.canReachPrivateNetwork = profile.canReachPrivateNetwork().value_or(false);
    d.outboundInterface = profile.outboundInterface();
    d.dnsFollowsInterface = true;
    d.tls = profile.tlsOptions();
    d.shadowsocks = profile.shadowsocksOptions().value_or(ShadowsocksOptions{ShadowsocksMethod::aes256GCM, {}, {}, {}});
    if (ProxyDraft::carriesUDPChoice(d.type))
        d.supportsUDP = profile.effectiveSupportedProtocols() == SupportedProtocols::both;
    d.vmess = profile.vmessOptions().value_or(VMessOptions{});
    d.stream = profile.streamOptions().value_or(ProxyDraft::defaultStream(d.type));
    d.packetEncoding = profile.packetEncodingOption().value_or(V2RayPacketEncoding::plain);
    d.hysteria2 = ProxyDraft::Hysteria2Fields(profile.hysteria2Options());
    d.tuic = ProxyDraft::TUICFields(profile.tuicOptions());
    d.masque = ProxyDraft::MASQUEFields(profile.masqueOptions());
    if (const auto* reality = d.stream.security.realityOptions()) d.reality = ProxyDraft::RealityFields(*reality);
    d.vless = profile.vlessOptions().value_or(VLESSOptions{});
    d.anytlsClient = profile.anytlsClient().value_or(std::string());
    if (auto h2 = profile.http2Options()) {
        if (h2->maxStreams) d.http2MaxStreams = std::to_string(*h2->maxStreams);
        if (h2->headers) {
            for (const auto& h : *h2->headers) {
                if (!d.http2Headers.empty()) d.http2Headers += '\n';
                d.http2Headers += h.name + ": " + h.value;
            }
        }
        d.http2UsesHTTP3 = h2->usesHTTP3.value_or(false);
    }
    d.ssh = ProxyDraft::SSHFields(profile.sshOptions());
    d.frontProxyID = profile.frontProxyID();
    return d;
}

ProxyDraft proxyDraft(const DirectEntryProfile& entry) {
    ProxyDraft d;
    d.kind = ProxyDraft::Kind::direct;
    d.name = entry.name();
    d.port = 0;
    d.canReachPrivateNetwork = entry.canReachPrivateNetwork().value_or(false);
    d.outboundInterface = entry.outboundInterface();
    d.dnsFollowsInterface = entry.dnsFollowsInterface().value_or(true);
    return d;
}

void writeProxyDraft(const ProxyDraft& draft, const ProxyServerProfile& profile) {
    const ProxyDraft d = draft.normalized();
    profile.setType(d.type);
    profile.setHost(d.host);
    profile.setPort(d.port);
    profile.setUsername(d.username);
    profile.setFailureBehavior(d.failureBehavior);
    profile.setCanReachPrivateNetwork(d.canReachPrivateNetwork);
    profile.setPrivateNetworkRoutes(d.privateNetworkRoutes);
    profile.setOutboundInterface(d.outboundInterface);
    profile.setTLSOptions(d.tls);
    profile.setShadowsocksOptions(d.shadowsocksOptions());
    if (d.supportsUDP)
        profile.setSupportedProtocols(*d.supportsUDP ? SupportedProtocols::both : SupportedProtocols::tcpOnly);
    else
        profile.setSupportedProtocols(std::nullopt);
    profile.setVMessOptions(d.vmessSecurityOption());
    profile.setVLESSOptions(d.vlessOptions());
    profile.setStreamOptions(d.storedStreamOptions());
    profile.setPacketEncodingOption(d.packetEncodingToStore());
    profile.setHysteria2Options(d.hysteria2Options());
    profile.setTUICOptions(d.tuicOptions());
    profile.setMASQUEOptions(d.masqueOptions());
    auto anytls = d.anytlsOptions();
    profile.setAnytlsClient(anytls ? anytls->client : std::nullopt);
    profile.setHTTP2Options(d.http2Options());
    profile.setSSHOptions(d.sshOptions());
    profile.setFrontProxyID(d.frontProxyID);
}

void writeDirectEntryDraft(const ProxyDraft& draft, const DirectEntryProfile& entry) {
    const ProxyDraft d = draft.normalized();
    entry.setCanReachPrivateNetwork(d.canReachPrivateNetwork);
    entry.setOutboundInterface(d.outboundInterface);
    entry.setDNSFollowsInterface(d.dnsFollowsInterface);
}

} // namespace muvelo

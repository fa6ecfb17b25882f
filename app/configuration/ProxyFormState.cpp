#include "app/configuration/ProxyFormState.h"

#include "shared/network/AddressClasses.h"

#include <charconv>

namespace muvelo {

ProxyFormState::ProxyFormState(Mode mode, QObject* parent) : QObject(parent), mode_(std::move(mode)) {}

ProxyFormState::TypeChoice ProxyFormState::typeChoice() const {
    return kind == ProxyDraft::Kind::direct ? TypeChoice::direct() : TypeChoice::proxy(type);
}

void ProxyFormState::choose(TypeChoice choice) {
    if (choice.kind == TypeChoice::Kind::direct) {
        kind = ProxyDraft::Kind::direct;
    } else {
        kind = ProxyDraft::Kind::proxy;
        if (choice.type != type) supportsUDP.reset();
        type = choice.type;
    }
    emit changed();
}

std::vector<ProxyFormState::TypeChoice> ProxyFormState::typeChoices() const {
    const auto alwaysOffered = [](ProxyType t) {
        return t == ProxyType::socks5 || t == ProxyType::http || t == ProxyType::https;
    };
    std::vector<TypeChoice> choices;
    if (mode_.isAdd()) {
        for (ProxyType t : proxyTypeAllCases())
            if (alwaysOffered(t)) choices.push_back(TypeChoice::proxy(t));
        choices.push_back(TypeChoice::direct());
        return choices;
    }
    const auto* server = std::get_if<ProxyServerProfile>(&mode_.entry->record);
    if (!server) return choices;
    const ProxyType stored = server->type();
    for (ProxyType t : proxyTypeAllCases())
        if (alwaysOffered(t) || t == stored) choices.push_back(TypeChoice::proxy(t));
    return choices;
}

std::int64_t ProxyFormState::portNumber(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return 0;
    }
    if (text.empty()) return 0;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

ProxyTLSOptions ProxyFormState::draftTLSOptions() const {
    ProxyTLSOptions tls;
    tls.serverName = tlsServerName;
    tls.omitsServerName = tlsOmitsServerName;
    tls.verifyName = tlsVerifyName;
    tls.alpn = ProxyTLSOptions::alpnList(tlsALPN);
    tls.skipsCertificateVerification = tlsSkipsVerification;
    tls.certificateSHA256 = tlsCertificateSHA256;
    tls.publicKeySHA256 = tlsPublicKeySHA256;
    tls.clientIdentity = clientCertificate.identity;
    return tls;
}

std::optional<OutboundInterface> ProxyFormState::draftOutboundInterface() const {
    if (kind == ProxyDraft::Kind::proxy && NonProxyableNetworks::isLocalhostName(host)) return std::nullopt;
    return outboundInterface;
}

ProxyDraft ProxyFormState::currentDraft() const {
    ProxyDraft draft;
    draft.kind = kind;
    draft.name = name;
    draft.type = type;
    draft.host = host;
    draft.port = portNumber(port);
    draft.username = username;
    draft.failureBehavior = failureBehavior;
    draft.canReachPrivateNetwork = canReachPrivateNetwork;
    draft.privateNetworkRoutes = privateNetworkRoutes;
    draft.outboundInterface = draftOutboundInterface();
    draft.dnsFollowsInterface = dnsFollowsInterface;
    draft.tls = draftTLSOptions();
    draft.shadowsocks.method = shadowsocksMethod;
    // A VMess proxy without body protection carries no UDP at all.
    draft.supportsUDP =
        type == ProxyType::vmess && vmessSecurity == VMessSecurity::zero ? std::nullopt : supportsUDP;
    draft.vmess.security = vmessSecurity;
    draft.stream = ProxyStreamFormFields::effectiveStream(streamFields);
    draft.packetEncoding = packetEncoding;
    draft.tuic = tuicFields;
    draft.masque = masqueFields;
    draft.reality = streamFields.reality;
    const auto [flow, encryption] = ProxyStreamFormFields::vlessOptions(streamFields);
    draft.vless.flow = flow;
    draft.vless.encryption = encryption;
    draft.anytlsClient = anytlsClient;
    draft.http2MaxStreams = http2MaxStreams;
    draft.http2Headers = http2Headers;
    draft.http2UsesHTTP3 = http2UsesHTTP3;
    draft.ssh = sshFields;
    draft.clientCertificateImportProblem = clientCertificate.importProblem;
    draft.frontProxyID = frontProxyID;
    return draft;
}

void ProxyFormState::loadDirectEntry() {
    if (mode_.isAdd()) return;
    const auto* entry = std::get_if<DirectEntryProfile>(&mode_.entry->record);
    if (!entry) return;
    name = entry->name();
    kind = ProxyDraft::Kind::direct;
    canReachPrivateNetwork = entry->canReachPrivateNetwork().value_or(false);
    outboundInterface = entry->outboundInterface();
    dnsFollowsInterface = entry->dnsFollowsInterface().value_or(true);
    emit changed();
}

} // namespace muvelo

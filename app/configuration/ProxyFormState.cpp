/*
 * Holds the fields of the proxy form and converts between them and the stored entry. When the form
 * appears, the local link networks are noted, the fields are filled from the entry, the directory
 * is read and the routes are checked last, because that check needs both the loaded text and the
 * networks. In the other direction, currentDraft gathers the fields into a draft without changing
 * them. The methods that alter fields emit changed after their last change.
 */
#include "app/configuration/ProxyFormState.h"

#include "app/configuration/ProxyDraftStorage.h"
#include "app/shell/AppLog.h"
#include "shared/filters/FilterLanguage.h"
#include "shared/filters/PrivateNetworkRoutes.h"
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
        // The UDP answer belongs to one proxy type, so another type clears it. Choosing direct
        // leaves type alone: SOCKS5, direct, SOCKS5 keeps the answer, while SOCKS5, direct, HTTP
        // drops it.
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
    // A stored direct entry gets an empty list and a stored proxy gets no direct choice, so the
    // list offers no way to turn one kind into the other.
    const auto* server = std::get_if<ProxyServerProfile>(&mode_.entry->record);
    if (!server) return choices;
    const ProxyType stored = server->type();
    // The stored type is offered even when new entries cannot have it, or the form could not show
    // what the proxy is. A VMess proxy thus sees VMess besides the three common types, in the
    // order of proxyTypeAllCases.
    for (ProxyType t : proxyTypeAllCases())
        if (alwaysOffered(t) || t == stored) choices.push_back(TypeChoice::proxy(t));
    return choices;
}

// Gives 0 for text that is not wholly a decimal number or that overflows. "443" and "+443" give
// 443, "443x" gives 0, and "70000" gives 70000, since the port range is not checked here.
std::int64_t ProxyFormState::portNumber(std::string_view text) {
    // std::from_chars accepts no leading plus, so one is removed by hand. A second sign is
    // refused, or "+-5" would be read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return 0;
    }
    if (text.empty()) return 0;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // std::from_chars reports success when it stops at a stray character, so the end position has
    // to be compared too.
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
    // A proxy reached by a localhost name is drafted without an interface. The field itself keeps
    // its value, which applies again once the host changes.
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
    draft.hysteria2 = hysteria2Fields;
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

namespace {

// An entry or a link network as an address: the part before the first "/", then before the first "-".
std::string_view formRouteAddress(std::string_view entry) {
    entry = entry.substr(0, entry.find('/'));
    return entry.substr(0, entry.find('-'));
}

bool formIsBlank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

} // namespace

// Rebuilds the three route diagnostics from nothing, so it has to run again when the route text or
// localLinkNetworks changes. Blank text leaves all three clear, and text that does not compile
// sets only the error.
void ProxyFormState::refreshRouteDiagnostics() {
    privateNetworkRoutesError.reset();
    unreachableRouteEntries.clear();
    routesCoverLocalNetwork = false;
    if (formIsBlank(privateNetworkRoutes)) {
        emit changed();
        return;
    }
    std::optional<CompiledFilter> filter;
    try {
        filter = privateNetworkRoutesFilter(std::string_view(privateNetworkRoutes));
    } catch (const std::exception& error) {
        privateNetworkRoutesError = error.what();
        emit changed();
        return;
    }
    for (const std::string& entry : splitListEntries(privateNetworkRoutes)) {
        if (!isPrivateNetworkAddress(formRouteAddress(entry))) unreachableRouteEntries.push_back(entry);
    }
    if (filter) {
        for (const std::string& network : localLinkNetworks) {
            if (filter->matches(formRouteAddress(network), 0)) {
                routesCoverLocalNetwork = true;
                break;
            }
        }
    }
    emit changed();
}

void ProxyFormState::appear(const LocalInterfaceAddressSnapshot& addresses, platform::store::ModelContext& context) {
    // Cleared first, so that showing the form again does not list the networks twice. A network
    // without a text form is left out.
    localLinkNetworks.clear();
    for (const auto& network : addresses.linkNetworks) {
        if (auto text = ipAddressText(network.network)) {
            localLinkNetworks.push_back(*text + "/" + std::to_string(network.prefixLength));
        }
    }
    loadEntry();
    try {
        directory = OutboundDirectory::fetch(context);
    } catch (const std::exception&) {
        // A directory that cannot be read becomes an empty one, so the form still opens.
        directory = OutboundDirectory{};
    }
    refreshRouteDiagnostics();
}

void ProxyFormState::loadEntry() {
    if (mode_.isAdd()) return;
    if (const auto* entry = std::get_if<DirectEntryProfile>(&mode_.entry->record)) {
        name = entry->name();
        kind = ProxyDraft::Kind::direct;
        canReachPrivateNetwork = entry->canReachPrivateNetwork().value_or(false);
        outboundInterface = entry->outboundInterface();
        // A missing value means true here, while a missing canReachPrivateNetwork means false.
        dnsFollowsInterface = entry->dnsFollowsInterface().value_or(true);
        emit changed();
        return;
    }
    // std::get throws unless the record is a proxy, so a further kind of record would need its own
    // branch above.
    const auto& proxy = std::get<ProxyServerProfile>(mode_.entry->record);
    name = proxy.name();
    kind = ProxyDraft::Kind::proxy;
    canReachPrivateNetwork = proxy.canReachPrivateNetwork().value_or(false);
    outboundInterface = proxy.outboundInterface();
    type = proxy.type();
    host = proxy.host();
    port = std::to_string(proxy.port());
    username = proxy.username().value_or("");
    // No stored password and a failed read both leave the field empty. storedPasswordUnreadable
    // tells them apart; without it an unread password would look like none.
    try {
        password = proxy.readPassword().value_or("");
    } catch (const std::exception& error) {
        AppLog::ui().errorEvent("proxy-form-keychain-load-failed",
                                "name=" + proxy.name() + ", error=" + error.what());
        password.clear();
        storedPasswordUnreadable = true;
    }
    failureBehavior = proxy.failureBehavior().value_or(ProxyFailureBehavior::block);
    privateNetworkRoutes = proxy.privateNetworkRoutes().value_or("");

    storedTLS = proxy.tlsOptions();
    tlsServerName = storedTLS.serverName.value_or("");
    tlsOmitsServerName = storedTLS.omitsServerName;
    tlsVerifyName = storedTLS.verifyName.value_or("");
    tlsALPN.clear();
    // The protocols "h2" and "http/1.1" become "h2, http/1.1", the text that draftTLSOptions later
    // hands to alpnList.
    for (const std::string& protocol : storedTLS.alpn) {
        if (!tlsALPN.empty()) tlsALPN += ", ";
        tlsALPN += protocol;
    }
    tlsSkipsVerification = storedTLS.skipsCertificateVerification;
    tlsCertificateSHA256 = storedTLS.certificateSHA256.value_or("");
    tlsPublicKeySHA256 = storedTLS.publicKeySHA256.value_or("");
    clientCertificate = ProxyDraft::ClientCertificateFields{storedTLS.clientIdentity, std::nullopt};
    // Set when the stored options differ from the defaults in some way, so that a proxy's special
    // settings are not overlooked.
    showingTLSOptions = storedTLS != ProxyTLSOptions::defaultOptions();

    const auto shadowsocks = proxy.shadowsocksOptions();
    shadowsocksMethod = shadowsocks ? shadowsocks->method : ShadowsocksMethod(ShadowsocksMethod::aes256GCM);
    // For these four types the UDP answer stays unset; for the others the stored protocols give a
    // definite true or false.
    switch (type) {
    case ProxyType::http: case ProxyType::https: case ProxyType::trustTunnel: case ProxyType::ssh:
        supportsUDP.reset();
        break;
    default:
        supportsUDP = proxy.effectiveSupportedProtocols() == SupportedProtocols::both;
        break;
    }
    const auto vmess = proxy.vmessOptions();
    vmessSecurity = vmess ? vmess->security : VMessSecurity::auto_;
    packetEncoding = proxy.packetEncodingOption().value_or(V2RayPacketEncoding::plain);

    const ProxyDraft draft = proxyDraft(proxy);
    // Taken from the stored behaviour, not from the form's field, so a later change of
    // failureBehavior in the form leaves it as it is.
    offersDirectOnFailureSwitch =
        draft.kind == ProxyDraft::Kind::proxy && draft.failureBehavior == ProxyFailureBehavior::direct;
    // Begins with fresh fields because the header loop below appends; text from an earlier load
    // would otherwise stay in front.
    streamFields = ProxyStreamFormFields{};
    streamFields.stream = draft.stream;
    streamFields.reality = draft.reality;
    streamFields.flow = draft.vless.flow;
    streamFields.encryptionText = draft.vless.encryption.value_or("");
    // The header lines and early data as the stream section shows them, read back by effectiveStream.
    for (const WebSocketHeader& header : draft.stream.headers) {
        if (!streamFields.headersText.empty()) streamFields.headersText += "\n";
        streamFields.headersText += header.name + ": " + header.value;
    }
    // Zero leaves the text empty, while 2048 is shown as "2048".
    if (draft.stream.maxEarlyData != 0) streamFields.earlyDataText = std::to_string(draft.stream.maxEarlyData);
    hysteria2Fields = draft.hysteria2;
    tuicFields = draft.tuic;
    masqueFields = draft.masque;
    anytlsClient = draft.anytlsClient;
    http2MaxStreams = draft.http2MaxStreams;
    http2Headers = draft.http2Headers;
    http2UsesHTTP3 = draft.http2UsesHTTP3;
    sshFields = draft.ssh;
    frontProxyID = proxy.frontProxyID();
    // Emitted once, after the last field, so that a listener does not read a half-loaded proxy.
    emit changed();
}

} // namespace muvelo

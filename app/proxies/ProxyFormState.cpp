/*
 * Holds the values being edited in the proxy form and converts between them and the stored entry.
 * Opening the form loads the entry into the fields, the user's input changes them, and a draft is
 * gathered from them afresh whenever validation or saving needs one. Saving goes through
 * readiness, the TLS preflight and the SSH host key check before anything is written; a step that
 * needs the user's decision leaves its result in a field and ends the save. Listeners are told of
 * changes by one signal without details, so they read the state again.
 */
#include "app/proxies/ProxyFormState.h"

#include "app/entities/ProxyGroupProfile.h"
#include "app/proxies/ProxyDraftStorage.h"
#include "app/shell/AppLog.h"
#include "shared/filters/FilterLanguage.h"
#include "shared/filters/PrivateNetworkRoutes.h"
#include "shared/model/OutboundReference.h"
#include "shared/network/AddressClasses.h"
#include "shared/protocols/vless/V2RayUserID.h"

#include <algorithm>
#include <charconv>

namespace muvelo {

ProxyFormState::ProxyFormState(Mode mode, ProxyServerProfile::KeychainPasswordReader secretStore, QObject* parent)
    : QObject(parent), mode_(std::move(mode)), secretStore_(std::move(secretStore)) {}

// The kind decides first. The type is kept while the entry is direct, so it is still there when
// the user goes back to a proxy.
ProxyFormState::TypeChoice ProxyFormState::typeChoice() const {
    return kind == ProxyDraft::Kind::direct ? TypeChoice::direct() : TypeChoice::proxy(type);
}

void ProxyFormState::choose(TypeChoice choice) {
    if (choice.kind == TypeChoice::Kind::direct) {
        kind = ProxyDraft::Kind::direct;
    } else {
        kind = ProxyDraft::Kind::proxy;
        // A UDP choice belongs to the type it was made for, so another type starts without one.
        // This must be compared before the type is overwritten. Going to the direct entry and back
        // to the same type keeps the choice.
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
        // MuveloCore dials every kind, so a new entry can be any of them.
        for (ProxyType t : proxyTypeAllCases()) choices.push_back(TypeChoice::proxy(t));
        choices.push_back(TypeChoice::direct());
        return choices;
    }
    const auto* server = std::get_if<ProxyServerProfile>(&mode_.entry->record);
    // A direct entry being edited gets an empty list, as it cannot be turned into a proxy.
    if (!server) return choices;
    const ProxyType stored = server->type();
    // The stored type is listed even when it is not among the three common ones. For a stored
    // Trojan proxy the list holds SOCKS5, HTTP, HTTPS and Trojan, in the order of
    // proxyTypeAllCases.
    for (ProxyType t : proxyTypeAllCases())
        if (alwaysOffered(t) || t == stored) choices.push_back(TypeChoice::proxy(t));
    return choices;
}

// The entire text has to be one number, and 0 stands for text that is not. "+443" gives 443, while
// "443 " and "+-5" give 0. The range is not checked here: "70000" comes back as 70000 and "-5" as
// -5.
std::int64_t ProxyFormState::portNumber(std::string_view text) {
    // std::from_chars accepts a minus but no plus, so one plus is removed by hand. A second sign
    // is refused, or "+-5" would be read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return 0;
    }
    if (text.empty()) return 0;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Stopping short of the end means trailing characters, and an overflowing number sets the
    // error; both give 0.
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
    // Localhost is reached inside this computer and not through a network adapter, so the
    // interface is left out of the draft. The choice itself stays in the state and returns with
    // another host.
    if (kind == ProxyDraft::Kind::proxy && NonProxyableNetworks::isLocalhostName(host)) return std::nullopt;
    return outboundInterface;
}

namespace {

// The endpoint opens a QUIC connection of its own (itself, or its XHTTP download half).
bool formEndpointTakesNoFrontProxy(const ProxyDraft& draft) {
    if (draft.kind != ProxyDraft::Kind::proxy) return false;
    const ProxyTransportEndpoint endpoint = draft.transportEndpoint();
    if (endpoint.transport().isQUIC()) return true;
    // The download half can have a transport of its own, so it is asked separately even when the
    // main connection is not QUIC.
    const auto download = endpoint.xhttpDownloadEndpoint();
    return download && download->transport().isQUIC();
}

} // namespace

// Fields that don't belong to the current type are copied too, so the draft's type tells which of
// them matter. The password is not part of the draft and goes to the editing service beside it.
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
    // The ShadowTLS fields first build options from the method, and the simple-obfs fields are
    // then applied to that result.
    draft.shadowsocks = simpleObfsFields.applied(shadowTLSFields.shadowsocksOptions(shadowsocksMethod));
    // A VMess proxy without body protection carries no UDP at all.
    draft.supportsUDP =
        type == ProxyType::vmess && vmessSecurity == VMessSecurity::zero ? std::nullopt : supportsUDP;
    draft.vmess.security = vmessSecurity;
    draft.stream = ProxyStreamFormFields::resolvedStream(streamFields);
    draft.packetEncoding = packetEncoding;
    draft.hysteria2 = hysteria2Fields.resolvedFields();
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
    // A chosen front proxy stays in the state, so that it comes back when the type changes back.
    if (!formEndpointTakesNoFrontProxy(draft)) draft.frontProxyID = frontProxyID;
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

// The three results are cleared first, so none from an earlier text survives an early return. Each
// way out emits the signal, since clearing alone may change what is shown.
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
        // Text that does not compile reports its error alone; the entry list stays empty and the
        // local network flag stays off.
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

// The order matters here. The link networks and the loaded entry come before the route
// diagnostics, which read both, and the interface choices need the outbound interface that
// loadEntry sets.
void ProxyFormState::appear(const LocalInterfaceAddressSnapshot& addresses, platform::store::ModelContext& context,
                            const std::vector<platform::net::InterfaceAddress>& interfaces,
                            const std::vector<platform::net::NetworkPort>& ports, const OutboundDirectory* known) {
    localLinkNetworks.clear();
    for (const auto& network : addresses.linkNetworks) {
        // A network whose address has no text form is left out.
        if (auto text = ipAddressText(network.network)) {
            localLinkNetworks.push_back(*text + "/" + std::to_string(network.prefixLength));
        }
    }
    loadEntry();
    try {
        // A directory the caller already has is copied, which saves a fetch from the store.
        directory = known ? *known : OutboundDirectory::fetch(context);
        frontProxyLinks = FrontProxyChoices::Links{};
        // A new proxy can lead nowhere yet, so only an edit needs what leads where; the directory's
        // entries carry it, so the store is not read a second time.
        if (!mode_.isAdd()) frontProxyLinks = linksOf(directory);
    } catch (const std::exception&) {
        // A failed fetch does not stop the form from opening. Directory and links are emptied
        // together, so the links don't describe entries that are gone.
        directory = OutboundDirectory{};
        frontProxyLinks = FrontProxyChoices::Links{};
    }
    refreshRouteDiagnostics();
    interfaceChoices = OutboundInterfaceChoices::makeChoices(OutboundInterfaceChoices::ports(ports),
                                                            OutboundInterfaceChoices::connectedInterfaceNames(interfaces),
                                                            outboundInterface);
    emit changed();
}

// Gathers two maps: from a proxy to the front proxy it goes through, and from a group to its
// members. Directory entries that aren't proxies get no front proxy link.
FrontProxyChoices::Links ProxyFormState::linksOf(const OutboundDirectory& directory) {
    FrontProxyChoices::Links links;
    for (const OutboundDirectory::Entry& entry : directory.proxies) {
        if (entry.kind.kind == ProxyEntryKind::proxy) links.frontProxies[entry.id] = entry.frontProxyID;
    }
    for (const OutboundDirectory::Entry& group : directory.groups) links.members[group.id] = group.memberEntryIDs();
    return links;
}

// Fills the fields from the stored record. A new entry returns at once and keeps the fields'
// initial values.
void ProxyFormState::loadEntry() {
    if (mode_.isAdd()) return;
    if (const auto* entry = std::get_if<DirectEntryProfile>(&mode_.entry->record)) {
        name = entry->name();
        kind = ProxyDraft::Kind::direct;
        canReachPrivateNetwork = entry->canReachPrivateNetwork().value_or(false);
        outboundInterface = entry->outboundInterface();
        // A direct entry without a stored value has DNS follow its interface, whereas a missing
        // private network setting counts as off.
        dnsFollowsInterface = entry->dnsFollowsInterface().value_or(true);
        return;
    }
    const auto& proxy = std::get<ProxyServerProfile>(mode_.entry->record);
    name = proxy.name();
    kind = ProxyDraft::Kind::proxy;
    canReachPrivateNetwork = proxy.canReachPrivateNetwork().value_or(false);
    outboundInterface = proxy.outboundInterface();
    type = proxy.type();
    host = proxy.host();
    port = std::to_string(proxy.port());
    username = proxy.username().value_or("");
    // A secret store that cannot be read does not keep the form from opening. The password field
    // stays empty and the flag records why, so that later checks don't take it for a missing or
    // deleted password.
    try {
        password = proxy.readPassword(secretStore_).value_or("");
    } catch (const std::exception& error) {
        AppLog::ui().errorEvent("proxy-form-keychain-load-failed",
                                "name=" + proxy.name() + ", error=" + error.what());
        password.clear();
        storedPasswordUnreadable = true;
    }
    storedSecretsLocked = proxy.secretsLocked();
    storedLockedProperties = proxy.lockedProperties();
    failureBehavior = proxy.failureBehavior().value_or(ProxyFailureBehavior::block);
    privateNetworkRoutes = proxy.privateNetworkRoutes().value_or("");

    storedTLS = proxy.tlsOptions();
    tlsServerName = storedTLS.serverName.value_or("");
    tlsOmitsServerName = storedTLS.omitsServerName;
    tlsVerifyName = storedTLS.verifyName.value_or("");
    tlsALPN.clear();
    // The names are joined for one text field: "h2" and "http/1.1" become "h2, http/1.1".
    // draftTLSOptions splits the text again.
    for (const std::string& protocol : storedTLS.alpn) {
        if (!tlsALPN.empty()) tlsALPN += ", ";
        tlsALPN += protocol;
    }
    tlsSkipsVerification = storedTLS.skipsCertificateVerification;
    tlsCertificateSHA256 = storedTLS.certificateSHA256.value_or("");
    tlsPublicKeySHA256 = storedTLS.publicKeySHA256.value_or("");
    clientCertificate = ProxyDraft::ClientCertificateFields{storedTLS.clientIdentity, std::nullopt};
    // Stored options that differ from the defaults open the TLS part, so the user sees them
    // without searching.
    showingTLSOptions = storedTLS != ProxyTLSOptions::defaultOptions();

    const auto shadowsocks = proxy.shadowsocksOptions();
    shadowsocksMethod = shadowsocks ? shadowsocks->method : ShadowsocksMethod(ShadowsocksMethod::aes256GCM);
    shadowTLSFields = ShadowTLSFormFields(shadowsocks);
    simpleObfsFields = SimpleObfsFormFields(shadowsocks);
    // This relies on the type loaded above. The listed types get no UDP choice. For the others the
    // stored protocols become a definite on or off, so the default for the type plays no part in
    // an existing proxy.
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

    // The remaining protocol fields are taken from the same draft conversion that the editing code
    // uses for a stored proxy, rather than being read one by one.
    const ProxyDraft draft = proxyDraft(proxy);
    // Decided from the stored proxy and not from the edited field, so the switch stays on offer
    // after the user turns it off.
    offersDirectOnFailureSwitch =
        draft.kind == ProxyDraft::Kind::proxy && draft.failureBehavior == ProxyFailureBehavior::direct;
    streamFields = ProxyStreamFormFields::fromDraft(draft);
    hysteria2Fields = Hysteria2FormFields(draft.hysteria2);
    tuicFields = draft.tuic;
    masqueFields = draft.masque;
    anytlsClient = draft.anytlsClient;
    http2MaxStreams = draft.http2MaxStreams;
    http2Headers = draft.http2Headers;
    http2UsesHTTP3 = draft.http2UsesHTTP3;
    sshFields = draft.ssh;
    frontProxyID = proxy.frontProxyID();
}

} // namespace muvelo

namespace muvelo {

namespace {

// Only spaces and tabs count as empty here. A line break counts as content, unlike in formIsBlank.
bool formTrimmedEmpty(std::string_view text) {
    return text.find_first_not_of(" \t") == std::string_view::npos;
}

// Whether a proxy of `type` shows the UDP switch on while no choice is set, and whether it cannot
// relay UDP behind a front proxy.
bool udpDefaultOn(ProxyType type) {
    switch (type) {
    case ProxyType::socks5: case ProxyType::hysteria2: case ProxyType::tuic: case ProxyType::anytls: case ProxyType::masque:
        return true;
    default:
        return false;
    }
}

bool udpUnavailableBehindFrontProxy(ProxyType type) {
    switch (type) {
    case ProxyType::socks5: case ProxyType::socks5TLS: case ProxyType::shadowsocks: case ProxyType::hysteria2:
    case ProxyType::tuic: case ProxyType::masque:
        return true;
    default:
        return false;
    }
}

QString formLocalized(std::string_view key, AppLanguage::Case language) { return AppLanguage::localized(key, language); }

} // namespace

FrontProxyChoices ProxyFormState::frontProxyChoices() const {
    std::optional<UUID> edited;
    // Both record types have an id, so one generic visitor serves them. A new entry has none and
    // passes an empty value.
    if (!mode_.isAdd()) edited = std::visit([](const auto& record) { return record.id(); }, mode_.entry->record);
    return FrontProxyChoices::make(directory.proxies, directory.groups, edited, frontProxyID, frontProxyLinks);
}

bool ProxyFormState::frontProxyUnsupported() const { return formEndpointTakesNoFrontProxy(currentDraft()); }

std::string_view ProxyFormState::titleKey() const {
    const bool direct = kind == ProxyDraft::Kind::direct;
    if (mode_.isAdd()) return direct ? "Add Direct Entry" : "Add Proxy";
    return direct ? "Edit Direct Entry" : "Edit Proxy";
}

bool ProxyFormState::lacksRequiredPassword() const {
    // A stored password that could not be read counts as present, so the user isn't made to type
    // it again.
    if (kind != ProxyDraft::Kind::proxy || !password.empty() || storedPasswordUnreadable) return false;
    // A throwaway draft is enough for this question, with just the type and the Shadowsocks method
    // filled in.
    ProxyDraft draft;
    draft.type = type;
    draft.shadowsocks.method = shadowsocksMethod;
    return draft.needsPassword();
}

// One credential is enough: a typed password, a stored one that could not be read, a private key,
// or a key locked in the secret store. With none of these, SSH has nothing to log in with.
bool ProxyFormState::lacksSSHCredentials() const {
    const bool keyLocked =
        std::find(storedLockedProperties.begin(), storedLockedProperties.end(), "sshPrivateKey") != storedLockedProperties.end();
    return kind == ProxyDraft::Kind::proxy && type == ProxyType::ssh && password.empty() && !storedPasswordUnreadable &&
           !sshFields.privateKey.has_value() && !keyLocked;
}

// A pinned host key or the choice to accept any key lifts this demand, and so does removing the
// front proxy.
bool ProxyFormState::needsHostKeyBehindFrontProxy() const {
    return type == ProxyType::ssh && hasFrontProxy() && sshFields.options().hostKeys.empty() && !sshFields.acceptsAnyHostKey;
}

bool ProxyFormState::passwordIsRefused() const {
    // An empty password is not refused here; lacksRequiredPassword decides whether that is
    // allowed.
    if (kind != ProxyDraft::Kind::proxy || password.empty()) return false;
    // For VMess and VLESS the password field carries the user ID, so it has to read as one.
    if (type == ProxyType::vmess || type == ProxyType::vless) return !V2RayUserID::fromText(password).has_value();
    return !currentDraft().acceptsShadowsocksKey(password);
}

// Tells whether the typed texts of the current protocol can be read. Types without such texts
// pass.
bool ProxyFormState::protocolTextsRead() const {
    if (kind != ProxyDraft::Kind::proxy) return true;
    switch (type) {
    case ProxyType::trojan: case ProxyType::vmess: case ProxyType::vless:
        return ProxyStreamFormFields::isWellFormed(streamFields);
    case ProxyType::hysteria2:
        return hysteria2Fields.numbersAreWhole();
    case ProxyType::shadowsocks: {
        // A port typed as 0 would otherwise be dropped silently and saved as "the proxy's own port".
        auto reads = [](bool isOn, const std::string& text) {
            // Text left in a part that is switched off does not count, so it cannot block saving.
            return !isOn || parseUDPPortText(text).kind != UDPPortText::Case::malformed;
        };
        return reads(shadowTLSFields.isOn, shadowTLSFields.udpPortText) &&
               reads(simpleObfsFields.isOn, simpleObfsFields.udpPortText);
    }
    default:
        return true;
    }
}

bool ProxyFormState::isReadyToSave() const {
    // validate returns the first problem or nothing, so a result here means the draft is not
    // ready. Locked secrets are accounted for first, because the form could not load them.
    if (ProxyEditingService::withLockedSecretsKept(currentDraft(), storedLockedProperties).validate()) return false;
    if (lacksRequiredPassword() || lacksSSHCredentials()) return false;
    if (passwordIsRefused()) return false;
    if (needsHostKeyBehindFrontProxy()) return false;
    return protocolTextsRead();
}

bool ProxyFormState::showsUDPRelay() const {
    return kind == ProxyDraft::Kind::proxy && ProxyDraft::carriesUDPChoice(type);
}

// The two blocking conditions come before the user's choice and leave it untouched. SOCKS5 without
// a choice shows on, shows off once a front proxy is set, and shows on again when that is removed.
bool ProxyFormState::udpRelayIsOn() const {
    if (type == ProxyType::vmess && vmessSecurity == VMessSecurity::zero) return false;
    if (hasFrontProxy() && udpUnavailableBehindFrontProxy(type)) return false;
    return supportsUDP.value_or(udpDefaultOn(type));
}

// These are the same two conditions that force udpRelayIsOn to false. They have to change
// together, or the switch could be disabled while showing on.
bool ProxyFormState::udpRelayIsDisabled() const {
    return (type == ProxyType::vmess && vmessSecurity == VMessSecurity::zero) ||
           (hasFrontProxy() && udpUnavailableBehindFrontProxy(type));
}

void ProxyFormState::setUDPRelayOn(bool on) {
    // From here on the user's choice replaces the type's default, until another type is chosen.
    supportsUDP = on;
    emit changed();
}

bool ProxyFormState::showsTLSOptions() const {
    if (kind != ProxyDraft::Kind::proxy) return false;
    return currentDraft().usesOrdinaryTLS();
}

bool ProxyFormState::hasCertificateFingerprint() const {
    return !formTrimmedEmpty(tlsCertificateSHA256) || !formTrimmedEmpty(tlsPublicKeySHA256);
}

// The row appears when the TLS kind cannot present a certificate but the form still holds one, or
// holds a failed import. It is not shown beside the ordinary TLS options.
bool ProxyFormState::showsLoneClientCertificate() const {
    if (showsTLSOptions()) return false;
    return currentDraft().tlsCannotPresentClientCertificate() &&
           (clientCertificate.identity.has_value() || clientCertificate.importProblem.has_value());
}

// Three outcomes: typed text is the new password, an empty field after a failed read gives no
// value, and an empty field otherwise gives an empty string. The middle case keeps an unread
// password from being taken for one the user erased.
ProxyEditingService::PasswordChange ProxyFormState::passwordChange() const {
    if (!password.empty()) return password;
    if (storedPasswordUnreadable) return std::nullopt;
    return std::string();
}

// This coroutine suspends during the checks, so both this state and the services must stay alive
// until it ends.
asio::awaitable<void> ProxyFormState::save(ProxyFormServices& services) {
    // A second press while a save is waiting for its checks does nothing.
    if (isSaving) co_return;
    if (!isReadyToSave()) {
        errorMessage = AppLanguage::localizedForCurrentChoice("Please fill in all required fields with valid values");
        showingError = true;
        emit changed();
        co_return;
    }
    const ProxyDraft draft = currentDraft();
    // Set before the first suspension, so the guard above holds while the checks run. The signal
    // lets the sheet show the save as under way.
    isSaving = true;
    emit changed();
    // Stays empty for a new entry and for a direct one, so the checks receive a stored record just
    // when a proxy is being changed.
    std::optional<ProxyServerProfile> edited;
    if (!mode_.isAdd()) {
        if (const auto* server = std::get_if<ProxyServerProfile>(&mode_.entry->record)) edited = *server;
    }
    // A failure is kept for the warning and ends the save here, so the host key is not checked
    // until the preflight passes.
    std::optional<TLSPreflightFailure> failure = co_await services.tlsPreflight(draft, edited);
    if (failure) {
        tlsPreflightFailure = std::move(failure);
        showingTLSWarning = true;
        isSaving = false;
        emit changed();
        co_return;
    }
    ProxyFormHostKeyCheck check = co_await services.hostKeyCheck(draft, edited);
    // Proceed is the one result that writes at once. The others put the check in a field for the
    // sheet to show, and a key to confirm waits for answerHostKeyConfirmation.
    switch (check.kind) {
    case ProxyFormHostKeyCheck::Case::confirm: hostKeyToConfirm = std::move(check); break;
    case ProxyFormHostKeyCheck::Case::mismatch: sshHostKeyMismatch = std::move(check); break;
    case ProxyFormHostKeyCheck::Case::fetchFailed: sshHostKeyUnavailable = std::move(check); break;
    case ProxyFormHostKeyCheck::Case::proceed: persist(services); break;
    }
    // Reached whether persist succeeded, failed or was not called. The outcome is in the other
    // fields; this just ends the busy state.
    isSaving = false;
    emit changed();
}

// Writes the current fields without checking them again, so callers do their checks first. Success
// sets dismissed, which tells the sheet to close; a failure leaves the form open with a message
// and the user's input intact.
void ProxyFormState::persist(ProxyFormServices& services) {
    const ProxyDraft draft = currentDraft();
    try {
        if (mode_.isAdd()) {
            // A new entry has no earlier password to keep, so the typed text goes in as it is,
            // while an update passes the three-way passwordChange.
            ProxyEditingService::create(draft, password, ChangeOrigin::window, services.context(), services.editing());
        } else {
            ProxyEditingService::update(*mode_.entry, draft, passwordChange(), ChangeOrigin::window, services.context(),
                                        services.editing());
        }
    } catch (...) {
        // std::current_exception has to be taken inside the handler, where the exception is still
        // being handled.
        errorMessage = saveErrorMessage(std::current_exception(), AppLanguage::currentChoice());
        showingError = true;
        emit changed();
        return;
    }
    dismissed = true;
    emit changed();
}

void ProxyFormState::answerHostKeyConfirmation(bool trusted, ProxyFormServices& services) {
    // An answer with no key waiting is ignored, so a repeated one cannot save twice.
    if (!hostKeyToConfirm) return;
    // The key is copied out because the reset on the next line destroys the check that holds it.
    const SSHPublicKey key = hostKeyToConfirm->key;
    hostKeyToConfirm.reset();
    if (!trusted) {
        emit changed();
        return;
    }
    // The pin must come before persist, which builds its draft from these fields; the other way
    // round the trusted key would not be saved.
    sshFields.pin(key);
    persist(services);
}

QString ProxyFormState::saveErrorMessage(const std::exception_ptr& error, AppLanguage::Case language) {
    try {
        // Rethrowing lets the handlers sort the error by its type. They go from the most specific
        // to the most general, and something that is no std::exception gives an empty text.
        std::rethrow_exception(error);
    } catch (const ProxyEditingService::Failure& failure) {
        switch (failure.failureCase()) {
        case ProxyEditingService::Failure::Case::frontProxy:
            // Where the failure lacks the expected detail, the case breaks out and the failure's
            // own text is used. The same holds for a taken name without the existing entry.
            if (failure.frontProxyProblem()) return failure.frontProxyProblem()->message(language);
            break;
        case ProxyEditingService::Failure::Case::keychain:
            return formLocalized("The secret store did not keep the password. Unlock the login keyring, then try again.",
                                 language);
        case ProxyEditingService::Failure::Case::secretLocked:
            return formLocalized("This change needs the saved password, which is locked in the secret store. Unlock the "
                                 "secret store, then try again.",
                                 language);
        case ProxyEditingService::Failure::Case::nameTaken:
            if (failure.existing()) {
                return formLocalized("A proxy named \"%1\" already exists. Choose another name.", language)
                    .arg(QString::fromStdString(failure.existing()->name));
            }
            break;
        default:
            break;
        }
        return QString::fromStdString(failure.what());
    } catch (const EditingSaveFailure& failure) {
        return QString::fromStdString(failure.reason);
    } catch (const std::exception& other) {
        return QString::fromStdString(other.what());
    } catch (...) {
        return QString();
    }
}

QString ProxyFormState::tlsWarningMessage(AppLanguage::Case language) const {
    // A refused client certificate has its own message, which goes before the general handshake
    // text because it tells the user what to check.
    if (tlsPreflightFailure && tlsPreflightFailure->clientCertificateRefusal) {
        return formLocalized("The proxy server didn't accept this proxy's client certificate. Check that the certificate "
                             "is the one the server expects and hasn't expired.",
                             language);
    }
    // Without a recorded failure no rejection is passed, so the message then rests on the proxy
    // type and the language.
    return tlsHandshakeFailureMessage(type, tlsPreflightFailure ? tlsPreflightFailure->rejection : std::nullopt, language);
}

} // namespace muvelo

/*
 * Stands between the proxy sheet and a shared ProxyFormState: inputs are written into that state,
 * and what the sheet shows is worked out from it afresh on each call, with no cached copies here.
 * Most setters go through edit(), which changes the state and emits its changed() signal; the
 * constructor forwards that signal as the model's own, so a renderer listens to one object.
 * appear() fills the state once from this computer and the stored entry. startSave() then runs the
 * save as a task that shares ownership of the state, and its outcome comes back as fields of the
 * state. alert() turns those fields into one question at a time, and closeAlert() or
 * answerHostKey() carries the answer back, which may lead to the write.
 */
#include "app/proxies/ProxyFormModel.h"

#include "app/proxies/KeyMaterialSummaries.h"
#include "app/proxies/hostkeys/SSHHostKeyConfirmation.h"
#include "app/proxies/keys/ClientIdentity.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "platform/net/Interface.h"
#include "platform/runtime/Task.h"
#include "shared/network/AddressClasses.h"
#include "shared/network/LocalInterfaceAddressStore.h"

#include <QStringList>

namespace muvelo {

namespace {

// The English sentence passed in is itself the lookup key, so rewording a literal below also
// changes which translation is found. The lookup runs on each call, so the text follows the
// language chosen at that moment.
QString pmText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

using Note = ProxyFormModel::Note;
using Tone = ProxyFormModel::Note::Tone;

// Decides only whether typeNote() shows its TCP note. H2-Connect is left out although it runs over
// HTTP/2, because it relays UDP inside that connection, as udpRelayHelp() tells the user.
bool carriesTCPOnly(ProxyType type) {
    return type == ProxyType::http || type == ProxyType::https || type == ProxyType::trustTunnel || type == ProxyType::ssh;
}

// This is the order the picker shows. vmessCiphers() hands out a span over this array, so it must
// keep static storage.
constexpr VMessSecurity vmessCipherOrder[] = {VMessSecurity::auto_, VMessSecurity::aes128GCM, VMessSecurity::chacha20Poly1305,
                                              VMessSecurity::none, VMessSecurity::zero};

// Trims the space character alone; tabs and line breaks stay. For " ab " the first erase leaves
// "ab " and the second cuts from index 2, giving "ab". Text of spaces only is emptied by the first
// erase; the second search then finds nothing, and npos + 1 wraps to 0, which is a valid position
// in an empty string.
std::string trimmedOfSpaces(std::string text) {
    text.erase(0, text.find_first_not_of(' '));
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

} // namespace

// The state is built from the `services` parameter rather than from services_, because state_ is
// declared first and so is initialised before that reference is bound.
ProxyFormModel::ProxyFormModel(Mode mode, ProxyFormServices& services, asio::any_io_executor background, QObject* parent)
    : QObject(parent), state_(std::make_shared<ProxyFormState>(std::move(mode), services.secretStorePasswords())),
      services_(services), background_(std::move(background)) {
    // The sections write into the state and tell it; whoever renders the model hears it here.
    connect(state_.get(), &ProxyFormState::changed, this, &ProxyFormModel::changed);
}

ProxyFormModel::~ProxyFormModel() {
    // A save still running keeps the state; it must no longer reach this model.
    state_->disconnect(this);
}

bool ProxyFormModel::appear() {
    // The flag is set before the reads, so a call made while they run, or after they failed,
    // returns false instead of loading the entry over what the user has typed.
    if (appeared_) return false;
    appeared_ = true;
    state_->appear(LocalInterfaceAddressSnapshot::capture({}), services_.context(), platform::net::interfaceAddresses(),
                   platform::net::networkPorts(), services_.outboundDirectory());
    return true;
}

// ---- The inputs ----

void ProxyFormModel::edit(const std::function<void(ProxyFormState&)>& change) {
    // The change runs before this returns, which is why the setters' lambdas may capture their
    // arguments by reference. The signal follows the change, so listeners read the new value; it
    // is emitted even when the value is the same as before.
    change(*state_);
    emit state_->changed();
}

void ProxyFormModel::setName(const std::string& name) {
    edit([&](ProxyFormState& state) { state.name = name; });
}

// Does not pass through edit(), so nothing is emitted here: choosing a type is left whole to the
// state's own method.
void ProxyFormModel::chooseType(TypeChoice choice) { state_->choose(choice); }

void ProxyFormModel::setHost(const std::string& host) {
    edit([&](ProxyFormState& state) { state.host = host; });
}

void ProxyFormModel::setPort(const std::string& port) {
    // The port is kept as text, so an empty or half-typed number stays in the field as the user
    // left it.
    edit([&](ProxyFormState& state) { state.port = port; });
}

void ProxyFormModel::setFrontProxy(std::optional<UUID> proxy) {
    // An empty optional takes the front proxy away.
    edit([&](ProxyFormState& state) { state.frontProxyID = proxy; });
}

void ProxyFormModel::setShadowsocksMethod(ShadowsocksMethod method) {
    edit([&](ProxyFormState& state) { state.shadowsocksMethod = method; });
}

void ProxyFormModel::setVMessSecurity(VMessSecurity security) {
    edit([&](ProxyFormState& state) { state.vmessSecurity = security; });
}

void ProxyFormModel::setUsername(const std::string& username) {
    edit([&](ProxyFormState& state) { state.username = username; });
}

void ProxyFormModel::setPassword(const std::string& password) {
    edit([&](ProxyFormState& state) { state.password = password; });
}

void ProxyFormModel::togglePasswordShown() {
    // The stored password is untouched; only its display flips, and with it the wording of
    // revealTitle().
    edit([&](ProxyFormState& state) { state.showPassword = !state.showPassword; });
}

void ProxyFormModel::setShowingTLSOptions(bool shown) {
    edit([&](ProxyFormState& state) { state.showingTLSOptions = shown; });
}

void ProxyFormModel::setTLSServerName(const std::string& name) {
    edit([&](ProxyFormState& state) { state.tlsServerName = name; });
}

void ProxyFormModel::setTLSOmitsServerName(bool omits) {
    edit([&](ProxyFormState& state) { state.tlsOmitsServerName = omits; });
}

void ProxyFormModel::setTLSVerifyName(const std::string& name) {
    edit([&](ProxyFormState& state) { state.tlsVerifyName = name; });
}

void ProxyFormModel::setTLSALPN(const std::string& text) {
    edit([&](ProxyFormState& state) { state.tlsALPN = text; });
}

void ProxyFormModel::setTLSCertificateSHA256(const std::string& fingerprint) {
    edit([&](ProxyFormState& state) { state.tlsCertificateSHA256 = fingerprint; });
}

void ProxyFormModel::setTLSPublicKeySHA256(const std::string& fingerprint) {
    edit([&](ProxyFormState& state) { state.tlsPublicKeySHA256 = fingerprint; });
}

void ProxyFormModel::setTLSSkipsVerification(bool skips) {
    edit([&](ProxyFormState& state) { state.tlsSkipsVerification = skips; });
}

void ProxyFormModel::setUDPRelayOn(bool on) { state_->setUDPRelayOn(on); }

void ProxyFormModel::setPacketEncoding(V2RayPacketEncoding encoding) {
    edit([&](ProxyFormState& state) { state.packetEncoding = encoding; });
}

void ProxyFormModel::setDirectOnFailure(bool on) {
    // The switch writes only these two values: on stores direct, off stores block.
    edit([&](ProxyFormState& state) { state.failureBehavior = on ? ProxyFailureBehavior::direct : ProxyFailureBehavior::block; });
}

void ProxyFormModel::setCanReachPrivateNetwork(bool on) {
    edit([&](ProxyFormState& state) { state.canReachPrivateNetwork = on; });
}

void ProxyFormModel::setPrivateNetworkRoutes(const std::string& routes) {
    // The text has to be stored first: the refresh takes no argument and works on what the state
    // holds, so the other order would diagnose the previous routes.
    state_->privateNetworkRoutes = routes;
    state_->refreshRouteDiagnostics();
}

void ProxyFormModel::chooseInterface(const std::optional<std::string>& name) {
    edit([&](ProxyFormState& state) {
        // The present choice is passed in as well as replaced, so that its fall-back flag can
        // carry over to the new interface.
        state.outboundInterface = OutboundInterfaceChoices::chosen(name, state.interfaceChoices, state.outboundInterface);
    });
}

void ProxyFormModel::setFallsBackToDefault(bool on) {
    edit([&](ProxyFormState& state) {
        // Without a chosen interface there is no object to hold the flag, so the switch is ignored
        // rather than creating an empty choice.
        if (state.outboundInterface) state.outboundInterface->fallsBackToDefault = on;
    });
}

void ProxyFormModel::setDNSFollowsInterface(bool on) {
    edit([&](ProxyFormState& state) { state.dnsFollowsInterface = on; });
}

std::unique_ptr<KeyMaterialImport> ProxyFormModel::makeClientCertificateImport() {
    // The row may outlive the model by a moment: its outcome reaches the state only while one holds it.
    std::weak_ptr<ProxyFormState> held = state_;
    // The reading is given the background executor, so a slow key file does not hold up the sheet.
    // The callback captures only the weak pointer, never the model.
    return std::make_unique<KeyMaterialImport>(clientIdentityReader(), background_, [held](const KeyMaterialImport::Change& change) {
        const std::shared_ptr<ProxyFormState> state = held.lock();
        if (!state) return;
        switch (change.kind) {
        // Each outcome replaces the identity and the problem together, so the two are never set at
        // once: an import clears an earlier refusal, a refusal drops the identity held before, and
        // clearing empties both.
        case KeyMaterialImport::Change::Case::imported: state->clientCertificate = {change.material, std::nullopt}; break;
        case KeyMaterialImport::Change::Case::refused: state->clientCertificate = {std::nullopt, change.problem}; break;
        case KeyMaterialImport::Change::Case::cleared: state->clientCertificate = {}; break;
        }
        // Emitted on the state directly, since edit() would need the model, which may be gone by
        // now. The locked pointer keeps the state alive until the listeners have run.
        emit state->changed();
    });
}

// ---- What the sheet shows ----

QString ProxyFormModel::title() const { return pmText(state_->titleKey()); }

QString ProxyFormModel::typeName(ProxyType type) {
    // The length is passed along with the pointer, so the name need not end in a null character.
    return QString::fromUtf8(displayName(type).data(), qsizetype(displayName(type).size()));
}

std::span<const VMessSecurity> ProxyFormModel::vmessCiphers() { return vmessCipherOrder; }

std::optional<QString> ProxyFormModel::typeNote() const {
    // The kind is asked before the type, because the type says nothing useful about a direct entry
    // and could otherwise bring up the TCP note.
    if (state_->kind == ProxyDraft::Kind::direct) {
        return pmText("Apps sent here don't go through a proxy: they leave directly through the network interface chosen below.");
    }
    if (carriesTCPOnly(state_->type)) {
        return pmText("TCP only \u2014 UDP traffic (QUIC, WebRTC) will fall back to TCP. Use SOCKS5 for full UDP support.");
    }
    return std::nullopt;
}

std::optional<Note> ProxyFormModel::frontProxyNote() const {
    if (!frontProxyUnsupported()) return std::nullopt;
    return Note{"info.circle", pmText("This type opens a QUIC connection of its own, so it can't go through a front proxy."),
                Tone::secondary};
}

// Shadowsocks without a cipher warns whatever the stream is, while VMess with none or zero warns
// only if the stream has no security of its own. So VMess zero over TLS or REALITY gives no note,
// and the same cipher over a plain stream gives the red one.
std::optional<Note> ProxyFormModel::cipherWarning() const {
    const ProxyFormState& s = *state_;
    const bool streamUnsecured = ProxyStreamFormFields::securityChoice(s.streamFields) == ProxyStreamFormFields::Security::none;
    if (s.type == ProxyType::shadowsocks && s.shadowsocksMethod == ShadowsocksMethod::none) {
        return Note{"exclamationmark.triangle.fill", pmText("Traffic through this proxy is not encrypted."), Tone::red};
    }
    if (s.type == ProxyType::vmess && (s.vmessSecurity == VMessSecurity::none || s.vmessSecurity == VMessSecurity::zero) &&
        streamUnsecured) {
        return Note{"exclamationmark.triangle.fill", pmText("Data through this proxy is not encrypted: only the VMess header is."),
                    Tone::red};
    }
    return std::nullopt;
}

bool ProxyFormModel::showsUsername() const {
    switch (state_->type) {
    case ProxyType::socks5: case ProxyType::socks5TLS: case ProxyType::http: case ProxyType::https: case ProxyType::tuic:
    case ProxyType::h2Connect: case ProxyType::trustTunnel: case ProxyType::masque: case ProxyType::ssh:
        return true;
    // A type not listed gets no user name row and, through usernameHint(), no hint either, so a
    // new type with a user name has to be added above.
    default:
        return false;
    }
}

QString ProxyFormModel::usernameTitle() const {
    const ProxyType type = state_->type;
    if (type == ProxyType::tuic) return pmText("UUID");
    if (type == ProxyType::trustTunnel || type == ProxyType::ssh) return pmText("Username");
    // The fallback for every other type, including those without a user name row, so the title
    // means something only when showsUsername() is true.
    return pmText("Username (optional)");
}

std::optional<Note> ProxyFormModel::usernameHint() const {
    const ProxyFormState& s = *state_;
    if (!showsUsername()) return std::nullopt;
    // Text of spaces only counts as empty, in line with the trimming done before the UUID is read
    // below.
    const bool empty = s.username.find_first_not_of(' ') == std::string::npos;
    // TUIC has three outcomes: blank gives a grey reminder, text that is no UUID gives an orange
    // note, and a UUID gives nothing, even with spaces around it. The grey tone marks something
    // still to be filled in, the orange one something typed wrongly.
    if (s.type == ProxyType::tuic) {
        if (empty) return Note{"person.badge.key", pmText("A %1 server requires a UUID.").arg(typeName(s.type)), Tone::secondary};
        if (UUID::fromString(trimmedOfSpaces(s.username))) return std::nullopt;
        return Note{"person.badge.key", pmText("Enter the UUID in its standard form, such as 9a3b1c2d-4e5f-4a6b-8c9d-0e1f2a3b4c5d."),
                    Tone::orange};
    }
    if ((s.type == ProxyType::trustTunnel || s.type == ProxyType::ssh) && empty) {
        return Note{"person.badge.key", pmText("A %1 server requires a user name.").arg(typeName(s.type)), Tone::secondary};
    }
    return std::nullopt;
}

QString ProxyFormModel::passwordTitle() const {
    const ProxyType type = state_->type;
    if (type == ProxyType::vmess || type == ProxyType::vless) return pmText("UUID");
    // A throwaway draft answers whether a password is needed, so the title follows the draft's own
    // rule instead of a second list of types. Only the type and the Shadowsocks method are filled
    // in; if needsPassword() comes to depend on another field, that field must be copied here too.
    ProxyDraft probe;
    probe.type = type;
    probe.shadowsocks.method = state_->shadowsocksMethod;
    return probe.needsPassword() ? pmText("Password") : pmText("Password (optional)");
}

QString ProxyFormModel::revealTitle() const { return state_->showPassword ? pmText("Hide password") : pmText("Show password"); }

std::optional<Note> ProxyFormModel::passwordHint() const {
    // The general rule comes first, and SSH credentials are asked about only when it does not
    // apply, so at most one hint appears.
    if (state_->lacksRequiredPassword()) {
        return Note{"key", ProxyDraft::Problem::passwordRequiredMessage(state_->type, AppLanguage::currentChoice()), Tone::secondary};
    }
    if (state_->lacksSSHCredentials()) return Note{"key", pmText(ProxyDraftTexts::sshCredentialsMissing()), Tone::secondary};
    return std::nullopt;
}

std::optional<Note> ProxyFormModel::keyHint() const {
    // This note is about a value the state refuses, whereas passwordHint() covers one that is
    // missing.
    if (!state_->passwordIsRefused()) return std::nullopt;
    const ProxyType type = state_->type;
    if (type == ProxyType::vmess || type == ProxyType::vless) return Note{"key", pmText(ProxyDraftTexts::invalidUserID()), Tone::orange};
    // Every refused type other than VMess and VLESS ends up here with the Shadowsocks wording. If
    // passwordIsRefused() starts to cover another type, it needs its own branch above.
    return Note{"key", ProxyDraft::Problem::shadowsocksKeyMessage(state_->shadowsocksMethod, AppLanguage::currentChoice()),
                Tone::orange};
}

std::optional<Note> ProxyFormModel::storedPasswordNotice() const {
    // The locked store is tested first, so its advice to unlock and reopen wins when both flags
    // are set; the other note would only suggest typing a new password.
    if (state_->storedSecretsLocked) {
        return Note{"lock.fill",
                    pmText("Locked in the secret store: the saved password or key cannot be read now, and saving leaves it "
                           "unchanged. Unlock the secret store, then open the proxy again."),
                    Tone::orange};
    }
    if (!state_->storedPasswordUnreadable) return std::nullopt;
    return Note{"key.slash",
                pmText("The saved password could not be read, so saving leaves it unchanged. Type a new one to replace it."),
                Tone::secondary};
}

std::optional<KeyMaterialSummary> ProxyFormModel::clientCertificateSummary() const {
    const auto& identity = state_->clientCertificate.identity;
    if (!identity) return std::nullopt;
    return clientIdentitySummary(*identity);
}

std::optional<QString> ProxyFormModel::clientCertificateNotice(bool inOwnSection) const {
    if (!state_->clientCertificate.identity) return std::nullopt;
    // In its own section the identity is already known to be unusable, so the draft is built and
    // asked only for the row among the TLS options.
    if (!inOwnSection && !state_->currentDraft().tlsCannotPresentClientCertificate()) return std::nullopt;
    return pmText(ProxyDraftTexts::clientCertificateNeedsAppleTLS());
}

QString ProxyFormModel::tlsServerNamePlaceholder() const {
    // Shows the host typed so far, so leaving the field blank visibly means that name; the general
    // phrase stands in until there is a host.
    return state_->host.empty() ? pmText("Same as the server address") : QString::fromStdString(state_->host);
}

bool ProxyFormModel::canSwitchSkipVerification() const {
    // False in just one of the four combinations: a fingerprint set and skipping off. With a
    // fingerprint and skipping already on, the switch stays usable so that it can be turned off.
    return !(state_->hasCertificateFingerprint() && !state_->tlsSkipsVerification);
}

std::optional<Note> ProxyFormModel::skipVerificationNote() const {
    if (!state_->tlsSkipsVerification) return std::nullopt;
    // The fingerprint is tested before the red warning, which would be misleading here, since the
    // fingerprint and not the switch decides.
    if (state_->hasCertificateFingerprint()) {
        return Note{"info.circle", pmText("A fingerprint is set, so it decides and this switch has no effect."), Tone::secondary};
    }
    return Note{"exclamationmark.triangle.fill",
                pmText("With verification off, anyone on the network path can impersonate this server: they could read your "
                       "credentials and see which sites you visit through it."),
                Tone::red};
}

std::optional<Note> ProxyFormModel::tlsProblem() const {
    // Only the draft's first problem is looked at. If that one has no TLS message, nothing is
    // shown here, even when a TLS problem comes after it; it appears once the earlier one is
    // solved.
    const std::optional<ProxyDraft::Problem> first = problem();
    const std::optional<QString> message = first ? first->tlsMessage(AppLanguage::currentChoice()) : std::nullopt;
    if (!message) return std::nullopt;
    return Note{"exclamationmark.circle", *message, Tone::orange};
}

std::string ProxyFormModel::udpRelayHelp() const {
    // H2-Connect relays UDP in its HTTP/2 connection, which the help says.
    if (state_->type == ProxyType::h2Connect) {
        // Both help texts are returned as they stand here, without going through pmText().
        return "On: UDP \u2014 DNS, QUIC, voice and game traffic \u2014 goes through this proxy too, as CONNECT-UDP on its "
               "HTTP/2 connection; the server must support it. Over HTTP/2 nothing is lost or reordered, which can slow apps "
               "that adapt to packet loss, such as calls.\nOff: apps fall back to TCP, and DNS goes over TCP.";
    }
    return "On: UDP \u2014 DNS, QUIC, voice and game traffic \u2014 goes through this proxy too.\nOff: apps fall back to TCP, and "
           "DNS goes over TCP. Turn it off if the server does not relay UDP.";
}

std::optional<Note> ProxyFormModel::udpNote() const {
    // The zero cipher is the one case explained here. showsPacketEncoding() tests for the same
    // pair and hides its picker, so the two should change together.
    const bool zero = state_->type == ProxyType::vmess && state_->vmessSecurity == VMessSecurity::zero;
    if (!showsUDPRelay() || !zero) return std::nullopt;
    return Note{"info.circle", pmText(ProxyDraftTexts::udpUnavailable()), Tone::secondary};
}

bool ProxyFormModel::showsPacketEncoding() const {
    const ProxyFormState& s = *state_;
    const bool zero = s.type == ProxyType::vmess && s.vmessSecurity == VMessSecurity::zero;
    // VLESS's Vision flow carries UDP its own way.
    const bool vision = s.type == ProxyType::vless &&
                        ProxyStreamFormFields::securityChoice(s.streamFields) == ProxyStreamFormFields::Security::reality &&
                        s.streamFields.flow == VLESSFlow::vision;
    // The picker needs VMess or VLESS with the UDP relay shown and on, and neither exception
    // above. The flow counts only under REALITY: VLESS with REALITY and Vision hides the picker,
    // while VLESS over TLS shows it even if the flow field still holds Vision.
    return s.showsUDPRelay() && !zero && (s.type == ProxyType::vmess || s.type == ProxyType::vless) && s.udpRelayIsOn() && !vision;
}

std::optional<Note> ProxyFormModel::routesError() const {
    // This note and the two after it only read what the state has stored about the routes; nothing
    // is parsed here. The error text is shown as it was stored, without a translation lookup.
    if (!state_->privateNetworkRoutesError) return std::nullopt;
    return Note{"exclamationmark.triangle.fill", QString::fromStdString(*state_->privateNetworkRoutesError), Tone::red};
}

std::optional<Note> ProxyFormModel::unreachableRoutesNote() const {
    if (state_->unreachableRouteEntries.empty()) return std::nullopt;
    QStringList entries;
    // All the entries go into one note, separated by commas, instead of one note each.
    for (const auto& entry : state_->unreachableRouteEntries) entries << QString::fromStdString(entry);
    return Note{"info.circle.fill",
                pmText("%1 is outside the private address space, so it will never take effect.").arg(entries.join(QStringLiteral(", "))),
                Tone::orange};
}

std::optional<Note> ProxyFormModel::localNetworkNote() const {
    if (!state_->routesCoverLocalNetwork) return std::nullopt;
    return Note{"exclamationmark.circle.fill",
                pmText("This covers a network this computer is on. Those local devices will go through the proxy and stop being "
                       "reachable directly."),
                Tone::orange};
}

// Judged from the host text at each call, so the rows can come and go while the user edits the
// address.
bool ProxyFormModel::showsInterfaceRows() const { return !NonProxyableNetworks::isLocalhostName(state_->host); }

std::optional<Note> ProxyFormModel::interfaceNotice() const {
    // Behind a front proxy the user cannot pick an interface here, so a disconnected one left in
    // the form is not reported.
    if (!canPickInterface() || !OutboundInterfaceChoices::isKnownDisconnected(state_->outboundInterface, state_->interfaceChoices)) {
        return std::nullopt;
    }
    return Note{"exclamationmark.circle.fill", pmText("This interface isn't connected. Connect it, or choose Automatic."), Tone::orange};
}

std::optional<Note> ProxyFormModel::directInterfaceNotice() const {
    // Unlike interfaceNotice(), this does not ask about a front proxy. The text below reads
    // through the optional, so it relies on isKnownDisconnected() being false while no interface
    // is chosen.
    if (!OutboundInterfaceChoices::isKnownDisconnected(state_->outboundInterface, state_->interfaceChoices)) return std::nullopt;
    return Note{"exclamationmark.circle.fill",
                state_->outboundInterface->fallsBackToDefault
                    ? pmText("This interface isn't connected, so connections through this entry use the default interface for now.")
                    : pmText("This interface isn't connected, so connections through this entry fail. Connect it, or turn on Fall "
                             "Back to Default Interface."),
                Tone::orange};
}

// ---- The save and what follows it ----

void ProxyFormModel::startSave() {
    // Each test covers a different stretch: saveStarted_ from the press until the task ends,
    // isSaving while the state reports a save under way, and dismissed after the entry was
    // written.
    if (*saveStarted_ || state_->isSaving || state_->dismissed) return;
    *saveStarted_ = true;
    // The task gets its own shared pointers and a plain pointer to the services, never `this`, so
    // it can finish after the model is destroyed. The services are not kept alive by it and must
    // outlive the task.
    std::shared_ptr<ProxyFormState> state = state_;
    std::shared_ptr<bool> started = saveStarted_;
    ProxyFormServices* services = &services_;
    platform::runtime::Task<void>::spawn(MainActor::current().executor(), [state, started, services]() -> asio::awaitable<void> {
        try {
            co_await state->save(*services);
        } catch (const std::exception&) {
            // A check that threw saved nothing; the sheet stays as it was, ready for another press.
            state->isSaving = false;
            // canSave() reads isSaving, so listeners must be told or the Save button would stay
            // disabled after the failure.
            emit state->changed();
        }
        *started = false;
    });
}

// Reports one alert even when several are pending, and the order of the tests is the priority. If
// an error and a TLS warning are both set, the error is shown first, and the warning follows once
// closeAlert() has cleared the error. The error alone offers no "Save Anyway".
std::optional<ProxyFormModel::Alert> ProxyFormModel::alert() const {
    const ProxyFormState& s = *state_;
    const AppLanguage::Case language = AppLanguage::currentChoice();
    if (s.showingError) return Alert{Alert::Kind::error, pmText("Error"), s.errorMessage, false};
    if (s.showingTLSWarning) {
        return Alert{Alert::Kind::tlsVerificationFailed, pmText("TLS Verification Failed"), s.tlsWarningMessage(language), true};
    }
    if (s.sshHostKeyMismatch) {
        // Only the key type and the fingerprint are passed on, as the message needs no more of the
        // stored check.
        const SSHHostKeyMismatch mismatch{s.sshHostKeyMismatch->keyType, s.sshHostKeyMismatch->fingerprint};
        return Alert{Alert::Kind::hostKeyMismatch, HostKeyAlerts::mismatchTitle(language),
                     HostKeyAlerts::mismatchMessage(mismatch, language), true};
    }
    if (s.sshHostKeyUnavailable) {
        return Alert{Alert::Kind::hostKeyUnavailable, HostKeyAlerts::unavailableTitle(language),
                     HostKeyAlerts::unavailableMessage(s.sshHostKeyUnavailable->explanation, language), true};
    }
    return std::nullopt;
}

void ProxyFormModel::closeAlert(Alert::Kind kind, bool saveAnyway) {
    // Only the field behind the given kind is cleared, so other pending alerts stay. It is cleared
    // before any write, so that an alert raised by the write itself is not wiped out.
    switch (kind) {
    case Alert::Kind::error:
        state_->showingError = false;
        // The error alert has only OK, so a true passed in by the caller is dropped and cannot
        // trigger a write.
        saveAnyway = false;
        break;
    case Alert::Kind::tlsVerificationFailed: state_->showingTLSWarning = false; break;
    case Alert::Kind::hostKeyMismatch: state_->sshHostKeyMismatch.reset(); break;
    case Alert::Kind::hostKeyUnavailable: state_->sshHostKeyUnavailable.reset(); break;
    }
    // Goes straight to the write instead of back through startSave(), which would run the failed
    // check again and bring up the same alert.
    if (saveAnyway) state_->persist(services_);
    // Emitted whether or not anything was written, since the closed alert alone already changes
    // what alert() returns.
    emit state_->changed();
}

// Like chooseType(), this hands the whole step to the state and emits nothing itself. The services
// go along because trusting the key leads on to the write.
void ProxyFormModel::answerHostKey(bool trusted) { state_->answerHostKeyConfirmation(trusted, services_); }

} // namespace muvelo

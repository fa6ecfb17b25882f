#pragma once

// The proxy sheet's model: the form's state (which the protocol sections write too), every input the
// sheet forwards, what the sheet shows of it (the title, the rows each type shows, the notes under the
// rows, whether Save may run), the reads on appearing, the client certificate's imports, and the save
// with what follows it: the alert a failed check or write asks for, the trust of a fetched host key,
// and the close after the write. A save runs on the main actor and keeps the state alive until it
// ends, so a result that comes after the sheet closed touches nothing freed. Main actor only.

#ifndef Q_MOC_RUN
#include "app/proxies/KeyMaterialImport.h"
#include "app/proxies/ProxyFormState.h"
#include <asio/any_io_executor.hpp>
#endif

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace muvelo {

class ProxyFormModel : public QObject {
    Q_OBJECT
public:
    using Mode = ProxyFormState::Mode;
    using TypeChoice = ProxyFormState::TypeChoice;

    // A note under a row: its symbol, its text and its colour. The text is plain, never markup: some
    // of it comes from outside (a server's error, a parse error of what the user typed).
    struct Note {
        enum class Tone { secondary, orange, red };
        std::string_view symbol;
        QString text;
        Tone tone = Tone::secondary;
        friend bool operator==(const Note&, const Note&) = default;
    };

    // What a save asks the user before the sheet goes on.
    struct Alert {
        enum class Kind { error, tlsVerificationFailed, hostKeyMismatch, hostKeyUnavailable };
        Kind kind = Kind::error;
        QString title;
        QString text;
        // "Save Anyway" writes the entry without the check that failed; without it only OK.
        bool offersSaveAnyway = false;
    };

    // `services` outlive the model; key files are read on `background`.
    ProxyFormModel(Mode mode, ProxyFormServices& services, asio::any_io_executor background, QObject* parent = nullptr);
    ~ProxyFormModel() override;

    ProxyFormState& state() noexcept { return *state_; }
    const ProxyFormState& state() const noexcept { return *state_; }
    ProxyFormServices& services() noexcept { return services_; }

    // Once per sheet: this computer's addresses and interfaces, the stored entry, the outbound
    // directory. False when it ran before.
    bool appear();
    bool hasAppeared() const noexcept { return appeared_; }

    // ---- The inputs ----
    void setName(const std::string& name);
    void chooseType(TypeChoice choice);
    void setHost(const std::string& host);
    void setPort(const std::string& port);
    void setFrontProxy(std::optional<UUID> proxy);
    void setShadowsocksMethod(ShadowsocksMethod method);
    void setVMessSecurity(VMessSecurity security);
    void setUsername(const std::string& username);
    void setPassword(const std::string& password);
    void togglePasswordShown();
    void setShowingTLSOptions(bool shown);
    void setTLSServerName(const std::string& name);
    void setTLSOmitsServerName(bool omits);
    void setTLSVerifyName(const std::string& name);
    void setTLSALPN(const std::string& text);
    void setTLSCertificateSHA256(const std::string& fingerprint);
    void setTLSPublicKeySHA256(const std::string& fingerprint);
    void setTLSSkipsVerification(bool skips);
    void setUDPRelayOn(bool on);
    void setPacketEncoding(V2RayPacketEncoding encoding);
    void setDirectOnFailure(bool on);
    void setCanReachPrivateNetwork(bool on);
    // Also reads the routes' diagnostics again.
    void setPrivateNetworkRoutes(const std::string& routes);
    // The pickers' item of `name` (none: Automatic for a proxy, no interface for a direct entry); the
    // fall-back flag of the interface chosen before stays.
    void chooseInterface(const std::optional<std::string>& name);
    // Nothing while no interface is chosen.
    void setFallsBackToDefault(bool on);
    void setDNSFollowsInterface(bool on);
    // The import of a client certificate row: what it takes in becomes the draft's client identity, and
    // a refusal drops the one held before.
    std::unique_ptr<KeyMaterialImport> makeClientCertificateImport();

    // ---- What the sheet shows ----
    QString title() const;
    static QString typeName(ProxyType type);
    // The VMess cipher picker's items, in order.
    static std::span<const VMessSecurity> vmessCiphers();
    bool isProxy() const { return state_->kind == ProxyDraft::Kind::proxy; }
    // The current draft's first problem, for the protocol sections to show when it is theirs.
    std::optional<ProxyDraft::Problem> problem() const { return state_->currentDraft().validate(); }
    // A direct entry's, or a proxy type's that carries no UDP.
    std::optional<QString> typeNote() const;

    bool frontProxyUnsupported() const { return state_->frontProxyUnsupported(); }
    std::optional<Note> frontProxyNote() const;
    bool showsShadowsocksCipher() const { return state_->type == ProxyType::shadowsocks; }
    bool showsVMessCipher() const { return state_->type == ProxyType::vmess; }
    std::optional<Note> cipherWarning() const;

    bool showsUsername() const;
    QString usernameTitle() const;
    // A TUIC user is a UUID, shown in the monospaced font.
    bool usernameIsUUID() const { return state_->type == ProxyType::tuic; }
    std::optional<Note> usernameHint() const;
    QString passwordTitle() const;
    bool showsPassword() const { return state_->showPassword; }
    // The reveal button's name and tooltip.
    QString revealTitle() const;
    std::optional<Note> passwordHint() const;
    std::optional<Note> keyHint() const;
    std::optional<Note> storedPasswordNotice() const;

    bool showsTLSOptions() const { return state_->showsTLSOptions(); }
    bool showsTLSRows() const { return state_->showingTLSOptions; }
    // REALITY and ShadowTLS cannot present a client certificate: a section of its own lets it be cleared.
    bool showsLoneClientCertificate() const { return isProxy() && state_->showsLoneClientCertificate(); }
    // Only an entry stored with a client identity shows its row among the TLS options.
    bool showsStoredClientCertificate() const { return state_->storedTLS.clientIdentity.has_value(); }
    std::optional<KeyMaterialSummary> clientCertificateSummary() const;
    // Said of a held identity the draft's TLS cannot present (always so in its own section).
    std::optional<QString> clientCertificateNotice(bool inOwnSection) const;
    QString tlsServerNamePlaceholder() const;
    bool showsALPN() const { return state_->type != ProxyType::h2Connect && state_->type != ProxyType::trustTunnel; }
    // With a fingerprint set, skipping can be turned off but not on.
    bool canSwitchSkipVerification() const;
    std::optional<Note> skipVerificationNote() const;
    std::optional<Note> tlsProblem() const;

    bool showsUDPRelay() const { return state_->showsUDPRelay(); }
    bool udpRelayIsOn() const { return state_->udpRelayIsOn(); }
    bool canSwitchUDPRelay() const { return !state_->udpRelayIsDisabled(); }
    // The UDP switch's help, chosen when it opens.
    std::string udpRelayHelp() const;
    std::optional<Note> udpNote() const;
    bool showsPacketEncoding() const;
    bool showsDirectOnFailure() const { return state_->offersDirectOnFailureSwitch; }
    bool canSwitchDirectOnFailure() const { return !state_->hasFrontProxy(); }
    std::optional<Note> routesError() const;
    std::optional<Note> unreachableRoutesNote() const;
    std::optional<Note> localNetworkNote() const;
    // No interface rows for a proxy on this computer.
    bool showsInterfaceRows() const;
    // Behind a front proxy the front proxy's interface decides.
    bool canPickInterface() const { return !state_->hasFrontProxy(); }
    std::optional<Note> interfaceNotice() const;
    bool showsFallBack() const { return state_->outboundInterface.has_value() && canPickInterface(); }

    // A direct entry needs an interface.
    bool lacksDirectInterface() const { return !state_->outboundInterface.has_value(); }
    std::optional<Note> directInterfaceNotice() const;
    bool showsDirectFallBack() const { return state_->outboundInterface.has_value(); }

    bool isSaving() const { return state_->isSaving; }
    bool canSave() const { return state_->isReadyToSave() && !state_->isSaving; }

    // ---- The save and what follows it ----
    // The checks and the write; a press while one runs, or after the sheet closed, does nothing.
    void startSave();
    // The first alert the save left, if any: an error, then the TLS warning, then the host-key ones.
    std::optional<Alert> alert() const;
    // The alert of `kind` closed; "Save Anyway" writes the entry.
    void closeAlert(Alert::Kind kind, bool saveAnyway);
    // A fetched key to trust before the write.
    const std::optional<ProxyFormHostKeyCheck>& hostKeyToConfirm() const { return state_->hostKeyToConfirm; }
    // Trusting pins the key and writes; declining writes nothing.
    void answerHostKey(bool trusted);
    // The entry was written: the sheet closes.
    bool isDismissed() const { return state_->dismissed; }

signals:
    void changed();

private:
    // The state with `change` made to it, told to whoever renders it.
    void edit(const std::function<void(ProxyFormState&)>& change);

    std::shared_ptr<ProxyFormState> state_;
    ProxyFormServices& services_;
    asio::any_io_executor background_;
    bool appeared_ = false;
    // Set from the press until the save has run: the state's own guard is set only once its save runs
    // a step, and a second press queued before that would save the entry a second time.
    std::shared_ptr<bool> saveStarted_ = std::make_shared<bool>(false);
};

} // namespace muvelo

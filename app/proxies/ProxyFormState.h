#pragma once

// What the add and edit sheet of a proxy or direct entry holds while it is open, kept apart from its
// widgets so that the draft it describes, its type choices and its loading are plain functions of it.
// The sheet's model (and each protocol section) writes the members as the user types and calls
// `changed()`; everything that reads the form (readiness, hints, saving) asks `currentDraft()` afresh.

#ifndef Q_MOC_RUN
#include "app/entities/OutboundDirectory.h"
#include "app/entities/ProxyDraft.h"
#include "app/proxies/OutboundInterfaceChoices.h"
#include "app/proxies/ProxyEditingService.h"
#include "app/proxies/ProxyFormFields.h"
#include "app/proxies/ProxyPageEntry.h"
#include "app/proxies/ProxySectionFields.h"
#include "app/proxies/editing/TLSPreflight.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/protocols/ssh/SSHPublicKey.h"
#include <asio/awaitable.hpp>
#endif

#include <QObject>
#include <QString>


#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

// What the SSH host-key check before a save answers: nothing to confirm, a fetched key the user must
// trust first, a key none of the pins names, or no key fetched.
struct ProxyFormHostKeyCheck {
    enum class Case { proceed, confirm, mismatch, fetchFailed };
    Case kind = Case::proceed;
    SSHPublicKey key;         // confirm: the key the server showed
    std::string keyType;      // mismatch
    std::string fingerprint;  // mismatch
    QString explanation;      // fetchFailed: why no key was fetched, in the interface language

    static ProxyFormHostKeyCheck proceed() { return {}; }
};

// What a save of the sheet reaches besides its own state: the store's context, the editing service's
// dependencies, and the two checks awaited before anything is written.
class ProxyFormServices {
public:
    virtual ~ProxyFormServices() = default;
    virtual platform::store::ModelContext& context() = 0;
    virtual ProxyEditingService::Dependencies& editing() = 0;
    // The edited proxy is none when adding and for a direct entry.
    virtual asio::awaitable<std::optional<TLSPreflightFailure>> tlsPreflight(ProxyDraft draft,
                                                                             std::optional<ProxyServerProfile> edited) = 0;
    virtual asio::awaitable<ProxyFormHostKeyCheck> hostKeyCheck(ProxyDraft draft, std::optional<ProxyServerProfile> edited) = 0;
    // The outbound directory the app keeps following the store, which the sheet takes instead of
    // reading its own; none: the sheet reads it from the context.
    virtual const OutboundDirectory* outboundDirectory() { return nullptr; }
    // Where the edited proxy's password is read when its row keeps it in the secret store.
    virtual ProxyServerProfile::KeychainPasswordReader secretStorePasswords() = 0;
};

class ProxyFormState : public QObject {
    Q_OBJECT

public:
    // How the sheet was opened: to edit a stored entry, or to add one.
    struct Mode {
        std::optional<ProxyPageEntry> entry;  // none: add

        static Mode edit(ProxyPageEntry entry) { return Mode{std::move(entry)}; }
        static Mode add() { return Mode{}; }
        bool isAdd() const { return !entry.has_value(); }
        friend bool operator==(const Mode&, const Mode&) = default;
    };

    // The type picker's tag: a proxy of one type, or a direct entry.
    struct TypeChoice {
        enum class Kind { proxy, direct };
        Kind kind = Kind::proxy;
        ProxyType type = ProxyType::socks5;  // only for proxy

        static TypeChoice proxy(ProxyType type) { return {Kind::proxy, type}; }
        static TypeChoice direct() { return {Kind::direct, ProxyType::socks5}; }
        friend bool operator==(const TypeChoice& a, const TypeChoice& b) {
            return a.kind == b.kind && (a.kind == Kind::direct || a.type == b.type);
        }
    };

    // `secretStore` reads an edited row's password kept in the secret store; none: such a row loads
    // without one.
    explicit ProxyFormState(Mode mode, ProxyServerProfile::KeychainPasswordReader secretStore = {},
                            QObject* parent = nullptr);

    const Mode& mode() const { return mode_; }

    // ---- The state, each at its initial value ----
    std::string name;
    ProxyDraft::Kind kind = ProxyDraft::Kind::proxy;
    ProxyType type = ProxyType::socks5;
    std::string host;
    std::string port;  // as typed
    std::string username;
    std::string password;  // never part of the draft
    ProxyFailureBehavior failureBehavior = ProxyFailureBehavior::block;
    bool offersDirectOnFailureSwitch = false;
    bool canReachPrivateNetwork = false;
    std::string privateNetworkRoutes;
    std::optional<std::string> privateNetworkRoutesError;  // why the routes text does not read
    std::vector<std::string> unreachableRouteEntries;      // entries outside the private address space
    bool routesCoverLocalNetwork = false;                  // a network this computer is on is among them
    std::vector<std::string> localLinkNetworks;            // "address/prefix" of this computer's links
    std::optional<OutboundInterface> outboundInterface;  // none: Automatic
    bool dnsFollowsInterface = true;
    std::vector<OutboundInterfaceChoice> interfaceChoices;  // what the interface pickers offer
    bool storedPasswordUnreadable = false;
    // A secret it needs is sealed under the store's key, which the secret store does not give now.
    bool storedSecretsLocked = false;
    // The stored secrets locked in the secret store, by property: kept by a save that leaves them empty.
    std::vector<std::string> storedLockedProperties;
    bool showPassword = false;
    bool showingError = false;
    QString errorMessage;
    bool isSaving = false;
    bool showingTLSWarning = false;
    std::optional<TLSPreflightFailure> tlsPreflightFailure;
    std::optional<ProxyFormHostKeyCheck> hostKeyToConfirm;
    std::optional<ProxyFormHostKeyCheck> sshHostKeyMismatch;
    std::optional<ProxyFormHostKeyCheck> sshHostKeyUnavailable;
    // Set when the sheet closes after a save.
    bool dismissed = false;
    bool showingTLSOptions = false;
    std::string tlsServerName;
    bool tlsOmitsServerName = false;
    std::string tlsVerifyName;
    std::string tlsALPN;
    bool tlsSkipsVerification = false;
    std::string tlsCertificateSHA256;
    std::string tlsPublicKeySHA256;
    ProxyTLSOptions storedTLS;
    ShadowsocksMethod shadowsocksMethod = ShadowsocksMethod::aes256GCM;
    std::optional<bool> supportsUDP;  // none: the type's default
    VMessSecurity vmessSecurity = VMessSecurity::auto_;
    V2RayPacketEncoding packetEncoding = V2RayPacketEncoding::plain;
    ProxyStreamFormFields streamFields;
    ShadowTLSFormFields shadowTLSFields;
    SimpleObfsFormFields simpleObfsFields;
    Hysteria2FormFields hysteria2Fields;
    ProxyDraft::TUICFields tuicFields;
    ProxyDraft::MASQUEFields masqueFields;
    std::string anytlsClient;
    std::string http2MaxStreams;
    std::string http2Headers;
    bool http2UsesHTTP3 = false;
    ProxyDraft::SSHFields sshFields;
    ProxyDraft::ClientCertificateFields clientCertificate;
    std::optional<UUID> frontProxyID;
    OutboundDirectory directory;  // what the front-proxy row offers
    FrontProxyChoices::Links frontProxyLinks;  // read with the directory

    // ---- The type picker ----
    TypeChoice typeChoice() const;
    // A direct choice keeps the type; a proxy choice of another type clears the UDP switch so that the
    // new type's default applies.
    void choose(TypeChoice choice);
    // Add: every proxy type in declaration order, then direct. Editing a proxy: SOCKS5, HTTP, HTTPS and
    // the stored type, in declaration order. Editing a direct entry: none (the picker is not shown).
    std::vector<TypeChoice> typeChoices() const;

    // ---- The draft ----
    ProxyDraft currentDraft() const;
    ProxyTLSOptions draftTLSOptions() const;
    // None for a proxy whose host is this computer (the interface rows are hidden then).
    std::optional<OutboundInterface> draftOutboundInterface() const;
    bool hasFrontProxy() const { return currentDraft().frontProxyID.has_value(); }
    // A decimal integer with an optional sign; anything else, nothing or an overflow gives 0.
    static std::int64_t portNumber(std::string_view text);

    // What the front-proxy row offers now.
    FrontProxyChoices frontProxyChoices() const;
    // Whether the draft's endpoint cannot be dialled through a front proxy (it opens QUIC of its own).
    bool frontProxyUnsupported() const;

    // ---- Readiness ----
    // The sheet's title key: "Add Proxy", "Add Direct Entry", "Edit Proxy", "Edit Direct Entry".
    std::string_view titleKey() const;
    bool lacksRequiredPassword() const;
    bool lacksSSHCredentials() const;
    bool needsHostKeyBehindFrontProxy() const;
    // The typed password is not a user ID (VMess, VLESS) or not a key of the 2022 cipher.
    bool passwordIsRefused() const;
    // Whether the protocol sections' texts read (stream header lines and early data, Hysteria2's
    // numbers, the ShadowTLS and simple-obfs UDP ports).
    bool protocolTextsRead() const;
    bool isReadyToSave() const;

    // ---- Rows that follow the state ----
    bool showsUDPRelay() const;
    bool udpRelayIsOn() const;
    bool udpRelayIsDisabled() const;
    void setUDPRelayOn(bool on);
    bool showsTLSOptions() const;
    bool hasCertificateFingerprint() const;
    bool showsLoneClientCertificate() const;

    // ---- Saving ----
    // The readiness check, the TLS preflight and the host-key check, then the write; a failure of any
    // leaves the sheet open with its alert's state set. A second call while one runs does nothing.
    asio::awaitable<void> save(ProxyFormServices& services);
    // Writes the entry (create or update) and closes the sheet; a failure sets the error alert.
    void persist(ProxyFormServices& services);
    // The password change of an update, from the field: set, keep (an unreadable stored one) or clear.
    ProxyEditingService::PasswordChange passwordChange() const;
    // The error alert's text for what create or update threw.
    static QString saveErrorMessage(const std::exception_ptr& error, AppLanguage::Case language);
    // The "TLS Verification Failed" alert's text.
    QString tlsWarningMessage(AppLanguage::Case language) const;
    // Trusting the key of the confirmation adds it to the host keys and saves; declining saves nothing.
    void answerHostKeyConfirmation(bool trusted, ProxyFormServices& services);

    // ---- The private-network section's diagnostics, from `privateNetworkRoutes` ----
    void refreshRouteDiagnostics();

    // ---- Showing the sheet ----
    // In order: this computer's link networks from `addresses`, the stored entry, the outbound
    // directory from `context` (the empty one when it cannot be read), the route diagnostics, and the
    // interface choices from the `ports` connected in `interfaces`, with the entry's own interface kept.
    // `known`: the directory as the app keeps it, taken instead of a read of `context`.
    void appear(const LocalInterfaceAddressSnapshot& addresses, platform::store::ModelContext& context,
                const std::vector<platform::net::InterfaceAddress>& interfaces = {},
                const std::vector<platform::net::NetworkPort>& ports = {}, const OutboundDirectory* known = nullptr);

    // The proxy servers' front proxies and the groups' members, as the directory's entries hold them.
    static FrontProxyChoices::Links linksOf(const OutboundDirectory& directory);

    // ---- Loading ----
    // Edit mode: the stored entry's values; nothing in add mode. An unreadable stored password is
    // logged (without its value) and leaves the field empty with `storedPasswordUnreadable` set.
    // Announces no change of its own: appearing announces one for all its reads.
    void loadEntry();

signals:
    void changed();

private:
    Mode mode_;
    ProxyServerProfile::KeychainPasswordReader secretStore_;
};

} // namespace muvelo

#pragma once

// The editable value of one outbound entry (a proxy server or a direct entry): text as typed, so that
// half-typed values survive; turned into stored option records only when normalised, and checked in a
// fixed order into its first problem. A plain value: copies are independent, equality is field by field.

#include "app/entities/KeyImportProblem.h"
#include "app/shell/AppLanguage.h"
#include "platform/foundation/UUID.h"
#include "shared/model/ProxySettings.h"
#include "shared/model/ProxyType.h"
#include "shared/options/AnyTLSOptions.h"
#include "shared/options/HTTP2ProxyOptions.h"
#include "shared/options/Hysteria2Options.h"
#include "shared/options/MASQUEOptions.h"
#include "shared/options/OutboundInterface.h"
#include "shared/options/ProxyStreamOptions.h"
#include "shared/options/ProxyTLSOptions.h"
#include "shared/options/SSHOptions.h"
#include "shared/options/ShadowsocksOptions.h"
#include "shared/options/TUICOptions.h"
#include "shared/options/V2RayPacketEncoding.h"
#include "shared/options/VLESSOptions.h"
#include "shared/options/VMessOptions.h"
#include "shared/protocols/ssh/SSHHostKeyPin.h"
#include "shared/transport/ProxyTransportEndpoint.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

struct ProxyDraft {
    enum class Kind { proxy, direct };

    struct Hysteria2Fields {
        std::string ports;
        std::string hopInterval;
        std::optional<Hysteria2Obfuscation::Kind> obfuscation;
        std::string obfuscationPassword;
        std::optional<std::int64_t> minimumPacketSize;
        std::optional<std::int64_t> maximumPacketSize;
        std::optional<std::int64_t> downloadMbps;
        Hysteria2Fields() = default;
        explicit Hysteria2Fields(const std::optional<Hysteria2Options>& options);
        friend bool operator==(const Hysteria2Fields&, const Hysteria2Fields&) = default;
    };
    struct TUICFields {
        TUICOptions::UDPRelayMode udpRelayMode = TUICOptions::UDPRelayMode::native;
        std::string ports;
        std::string hopInterval;
        TUICFields() = default;
        explicit TUICFields(const std::optional<TUICOptions>& options);
        friend bool operator==(const TUICFields&, const TUICFields&) = default;
    };
    struct MASQUEFields {
        std::string ports;
        std::string hopInterval;
        MASQUEFields() = default;
        explicit MASQUEFields(const std::optional<MASQUEOptions>& options);
        friend bool operator==(const MASQUEFields&, const MASQUEFields&) = default;
    };
    struct RealityFields {
        std::string serverName;
        std::string publicKey;  // URL-safe Base64 without padding, as shown
        std::string shortID;    // hexadecimal
        RealityFingerprint fingerprint = RealityFingerprint::chrome;
        bool postQuantum = true;
        RealityFields() = default;
        explicit RealityFields(const RealityOptions& options);
        // Undecodable key or ID give no bytes; validation refuses them first.
        RealityOptions options() const;
        friend bool operator==(const RealityFields&, const RealityFields&) = default;
    };
    struct Problem;
    struct SSHFields {
        std::string hostKeys;  // the Host Keys text as typed: one key per line, comments and bad lines kept
        bool acceptsAnyHostKey = false;
        std::optional<ProxyKeyMaterial> privateKey;
        std::optional<KeyImportProblem> keyProblem;
        SSHFields() = default;
        explicit SSHFields(const std::optional<SSHOptions>& options);
        // The pins that read, each in its stored form; comments, host fields and bad lines are left out.
        SSHOptions options() const;
        std::vector<SSHHostKeyPin> pins() const;
        static bool hasMalformedHostKeys(std::string_view text);
        // The key problem first, then the first line that does not read.
        std::optional<Problem> problem() const;
        // Adds the key's line below the text, unless a pin already matches it.
        void pin(const SSHPublicKey& key);
        friend bool operator==(const SSHFields&, const SSHFields&) = default;
    };
    struct ClientCertificateFields {
        std::optional<ProxyKeyMaterial> identity;
        std::optional<KeyImportProblem> importProblem;
        friend bool operator==(const ClientCertificateFields&, const ClientCertificateFields&) = default;
    };

    struct Problem {
        enum class Case {
            // With a value.
            invalidRoutes, malformedInterfaceName, malformedTLSName, malformedFingerprint, malformedALPN,
            invalidShadowsocksKey, malformedStreamPath, malformedStreamHeader, earlyDataOutOfRange,
            malformedPorts, malformedHopInterval, downloadBandwidthOutOfRange, malformedGRPCServiceName,
            refusedHTTP2Header, malformedShadowTLSServerName, malformedObfsHost, malformedObfsURI,
            sshHostKeyMalformed, sshHostKeyUnsupportedType,
            // Plain.
            emptyName, emptyHost, portOutOfRange, interfaceOnLoopback, interfaceRequired, passwordRequired,
            serverNameOmittedForNamedHost, invalidUserID, udpUnavailable, obfuscationPasswordTooShort,
            geckoPacketSizes, invalidTUICUserID, invalidRealityPublicKey, invalidRealityShortID,
            realityTransportUnsupported, grpcNeedsTLS, httpObfuscationUnsupported, visionUnsupportedStream,
            malformedVLESSEncryption, malformedXHTTPSettings, malformedAnyTLSClient, http2MaxStreamsOutOfRange,
            malformedHTTP2Headers, usernameRequired, shadowTLSServerNameRequired, shadowTLSPasswordRequired,
            udpPortOutOfRange, obfsWithShadowTLS, sshCredentialsMissing, sshPrivateKeyUnreadable,
            sshPrivateKeyUnsupportedKind, sshPrivateKeyNeedsPassphrase, sshPrivateKeyWrongPassphrase,
            privateKeyEncryptionUnsupported, sshHostKeyIsPrivateKey, clientCertificateUnreadable,
            clientCertificateKeyMissing, clientKeyUnsupportedKind, clientKeyEncryptionUnsupported,
            clientKeyDoesNotMatchCertificate, clientCertificateNeedsAppleTLS, clientCertificatePKCS12NeedsMacOS15,
            clientCertificateNeedsPassword, clientCertificateWrongPassword,
        };
        static constexpr int caseCount = 63;
        static_assert(static_cast<int>(Case::clientCertificateWrongPassword) + 1 == caseCount);
        static_assert(static_cast<int>(Case::emptyName) == 19);  // nineteen with a value come first

        Case kind = Case::emptyName;
        std::string text;           // the text-carrying cases
        std::int64_t number = 0;    // earlyDataOutOfRange, downloadBandwidthOutOfRange
        ShadowsocksMethod method;   // invalidShadowsocksKey

        Problem() = default;
        Problem(Case c) : kind(c) {}
        Problem(Case c, std::string t) : kind(c), text(std::move(t)) {}
        static Problem withNumber(Case c, std::int64_t n) {
            Problem p(c);
            p.number = n;
            return p;
        }
        static Problem shadowsocksKey(ShadowsocksMethod m) {
            Problem p(Case::invalidShadowsocksKey);
            p.method = m;
            return p;
        }
        friend bool operator==(const Problem&, const Problem&) = default;

        // Each section's message in `language`, or none for a problem another section shows.
        std::optional<QString> tlsMessage(AppLanguage::Case language) const;
        std::optional<QString> streamMessage(AppLanguage::Case language) const;
        std::optional<QString> realityMessage(AppLanguage::Case language) const;
        std::optional<QString> hopMessage(AppLanguage::Case language) const;
        static QString shadowsocksKeyMessage(ShadowsocksMethod method, AppLanguage::Case language);
        static QString passwordRequiredMessage(ProxyType type, AppLanguage::Case language);
    };

    Kind kind = Kind::proxy;
    std::string name;
    ProxyType type = ProxyType::socks5;
    std::string host;
    std::int64_t port = 1080;
    std::optional<std::string> username;
    ProxyFailureBehavior failureBehavior = ProxyFailureBehavior::block;
    bool canReachPrivateNetwork = false;
    std::optional<std::string> privateNetworkRoutes;
    std::optional<OutboundInterface> outboundInterface;
    bool dnsFollowsInterface = true;
    ProxyTLSOptions tls;
    ShadowsocksOptions shadowsocks{ShadowsocksMethod::aes256GCM, {}, {}, {}};
    std::optional<bool> supportsUDP;
    VMessOptions vmess;
    ProxyStreamOptions stream;
    V2RayPacketEncoding packetEncoding = V2RayPacketEncoding::plain;
    Hysteria2Fields hysteria2;
    TUICFields tuic;
    MASQUEFields masque;
    RealityFields reality;
    VLESSOptions vless;
    std::string anytlsClient;
    std::string http2MaxStreams;
    std::string http2Headers;
    bool http2UsesHTTP3 = false;
    SSHFields ssh;
    std::optional<KeyImportProblem> clientCertificateImportProblem;
    std::optional<UUID> frontProxyID;

    friend bool operator==(const ProxyDraft&, const ProxyDraft&) = default;

    static const ProxyDraft& blank();

    // ---- Derived values ----
    // Whether a proxy of `type` offers the UDP switch at all (the other kinds store no choice).
    static bool carriesUDPChoice(ProxyType type);
    bool effectiveUDPRelay() const;
    bool needsPassword() const;
    std::optional<V2RayPacketEncoding> packetEncodingToStore() const;
    bool acceptsShadowsocksKey(const std::optional<std::string>& password) const;

    // ---- The saved form and the option records ----
    ProxyDraft normalized() const;
    std::optional<ShadowsocksOptions> shadowsocksOptions() const;
    std::optional<VMessOptions> vmessSecurityOption() const;
    std::optional<VLESSOptions> vlessOptions() const;
    std::optional<ProxyStreamOptions> streamOptions() const;
    std::optional<ProxyStreamOptions> storedStreamOptions() const;
    std::optional<Hysteria2Options> hysteria2Options() const;
    std::optional<TUICOptions> tuicOptions() const;
    std::optional<MASQUEOptions> masqueOptions() const;
    std::optional<AnyTLSOptions> anytlsOptions() const;
    std::optional<HTTP2ProxyOptions> http2Options() const;
    std::optional<SSHOptions> sshOptions() const;
    // The TLS options as saved: normalised when the kind uses ordinary TLS with this stream, else the default.
    ProxyTLSOptions normalizedTLS() const;
    ProxyTransportEndpoint transportEndpoint() const;

    // ---- Validation ----
    std::optional<Problem> validate() const;
    bool usesOrdinaryTLS() const;
    bool tlsCannotPresentClientCertificate() const;
    bool usesOwnTLS() const;
    std::optional<Problem> clientCertificateProblem() const;
    // The client certificate row's message for an import problem; none for needsPassphrase.
    static std::optional<QString> clientCertificateMessage(const KeyImportProblem& problem, AppLanguage::Case language);
    // The default stream options of a kind: security tls for trojan, none otherwise.
    static ProxyStreamOptions defaultStream(ProxyType type);
    // The HTTP/2 section's two texts, each checked on its own (the fields mark what these refuse).
    static std::optional<Problem> http2MaxStreamsProblem(std::string_view text);
    static std::optional<Problem> http2HeadersProblem(std::string_view text);
};

// Fixed notes of the sections: the English texts, which are their translation keys.
namespace ProxyDraftTexts {
std::string_view invalidTUICUserID();
std::string_view invalidUserID();
std::string_view udpUnavailable();
std::string_view sshCredentialsMissing();
std::string_view clientCertificateNeedsAppleTLS();
std::string_view hostKeyNotVerifiedWarning();
std::string_view hostKeySetNote();
std::string_view savedWithoutHostKeyNote();
std::string_view hostKeyAlreadyTrustedNote();
} // namespace ProxyDraftTexts

} // namespace muvelo

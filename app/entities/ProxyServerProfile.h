#pragma once

// One proxy server as the configuration store keeps it: every option a plain stored value in a fixed
// text form, the typed option records built from them on reading and written back by the option
// setters, its password in the record (or, for rows of the first store versions, in the secret store),
// and the transfer record the extension routes with. The secret-bearing values (password, ShadowTLS and
// Hysteria2 passwords, SSH and TLS client key material) read here in plain; the store's file holds
// them sealed (the configuration schema marks them).

#include "app/entities/PersistentModel.h"
#include "platform/store/ModelContext.h"
#include "shared/model/ProxyProfileDTO.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class ProxyServerProfile : public PersistentModel {
public:
    using PersistentModel::PersistentModel;

    struct Values {
        UUID id = UUID::random();
        std::string name;
        ProxyType type = ProxyType::socks5;
        std::string host;
        std::int64_t port = 0;
        std::optional<std::string> username;
        bool isEnabled = true;
        // None stores the kind's default.
        std::optional<SupportedProtocols> supportedProtocols;
        std::optional<ProxyFailureBehavior> failureBehavior;
        std::optional<bool> canReachPrivateNetwork;
        std::optional<std::string> privateNetworkRoutes;
        std::optional<bool> passwordKeychainMigrated;
        Date createdAt;
        Date updatedAt;
        std::optional<std::int64_t> sortOrder;
    };
    // A new proxy in `context`; every other option starts absent.
    static ProxyServerProfile insert(platform::store::ModelContext& context, const Values& values);
    static std::vector<ProxyServerProfile> fetchAll(platform::store::ModelContext& context);
    static std::optional<ProxyServerProfile> fetch(platform::store::ModelContext& context, const UUID& id);

    // Where the password of a row marked as kept in the secret store is read: the proxy's id to its
    // UTF-8 text, none when there is no item; throws KeychainError. The app's reads its keychain service.
    using KeychainPasswordReader = std::function<std::optional<std::string>(const UUID& proxy)>;

    std::string name() const { return text("name"); }
    void setName(const std::string& name) const { set("name", name); }
    bool isEnabled() const { return flag("isEnabled"); }
    void setEnabled(bool enabled) const { set("isEnabled", enabled); }
    std::optional<std::int64_t> sortOrder() const { return optionalInteger("sortOrder"); }
    void setSortOrder(std::optional<std::int64_t> order) const { setOptional("sortOrder", order); }
    Date createdAt() const { return date("createdAt"); }
    Date updatedAt() const { return date("updatedAt"); }
    void setUpdatedAt(Date at) const { set("updatedAt", at); }
    // An unknown stored kind reads as the kind its text names in another letter case, else socks5.
    ProxyType type() const;
    void setType(ProxyType type) const { set("type", std::string(rawValue(type))); }
    std::string host() const { return text("host"); }
    void setHost(const std::string& host) const { set("host", host); }
    std::int64_t port() const { return integer("port"); }
    void setPort(std::int64_t port) const { set("port", port); }
    std::optional<std::string> username() const { return optionalText("username"); }
    void setUsername(const std::optional<std::string>& username) const { setOptional("username", username); }
    std::optional<SupportedProtocols> supportedProtocols() const;
    void setSupportedProtocols(std::optional<SupportedProtocols> protocols) const;
    std::optional<ProxyFailureBehavior> failureBehavior() const;
    void setFailureBehavior(std::optional<ProxyFailureBehavior> behavior) const;
    std::optional<bool> canReachPrivateNetwork() const { return optionalFlag("canReachPrivateNetwork"); }
    void setCanReachPrivateNetwork(std::optional<bool> reach) const { setOptional("canReachPrivateNetwork", reach); }
    std::optional<std::string> privateNetworkRoutes() const { return optionalText("privateNetworkRoutes"); }
    void setPrivateNetworkRoutes(const std::optional<std::string>& routes) const { setOptional("privateNetworkRoutes", routes); }
    std::optional<bool> passwordKeychainMigrated() const { return optionalFlag("passwordKeychainMigrated"); }
    void setPasswordKeychainMigrated(std::optional<bool> migrated) const { setOptional("passwordKeychainMigrated", migrated); }
    std::optional<std::string> password() const { return optionalText("password"); }
    void setPassword(const std::optional<std::string>& password) const { setOptional("password", password); }
    std::optional<std::string> anytlsClient() const { return optionalText("anytlsClient"); }
    void setAnytlsClient(const std::optional<std::string>& client) const { setOptional("anytlsClient", client); }
    std::optional<UUID> frontProxyID() const { return optionalUUID("frontProxyID"); }
    void setFrontProxyID(const std::optional<UUID>& front) const { setOptional("frontProxyID", front); }

    // The stored value of any property, by name (for the snapshot, the restore and tests).
    const platform::store::Value& storedValue(const char* property) const { return object()->value(property); }

    // host ":" port, without brackets around an IPv6 host.
    std::string addressText() const;
    // The stored UDP support, else the kind's default.
    SupportedProtocols effectiveSupportedProtocols() const;

    // The password kept in the record (an empty text counts), else for a row marked as kept in the
    // secret store that item's text as `secretStore` reads it (none without one), else none. A refused
    // secret-store read throws KeychainError, and so does a kept password that is sealed in the file and
    // did not open (decodingFailed).
    std::optional<std::string> readPassword(const KeychainPasswordReader& secretStore) const;

    // ---- Option records, read from the stored values ----
    std::optional<OutboundInterface> outboundInterface() const;
    ProxyTLSOptions tlsOptions() const;
    std::optional<ShadowsocksOptions> shadowsocksOptions() const;
    std::optional<ShadowTLSOptions> shadowTLSOptions() const;
    std::optional<VMessOptions> vmessOptions() const;
    std::optional<VLESSOptions> vlessOptions() const;
    std::optional<ProxyStreamOptions> streamOptions() const;
    StreamSecurity effectiveStreamSecurity() const;
    std::optional<V2RayPacketEncoding> packetEncodingOption() const;
    std::optional<Hysteria2Options> hysteria2Options() const;
    std::optional<TUICOptions> tuicOptions() const;
    std::optional<AnyTLSOptions> anytlsOptions() const;
    std::optional<HTTP2ProxyOptions> http2Options() const;
    std::optional<MASQUEOptions> masqueOptions() const;
    std::optional<SSHOptions> sshOptions() const;

    // ---- Option records, written into the stored values (all of a record's properties each time) ----
    void setOutboundInterface(const std::optional<OutboundInterface>& value) const;
    void setTLSOptions(const ProxyTLSOptions& value) const;
    void setShadowsocksOptions(const std::optional<ShadowsocksOptions>& value) const;
    void setVMessOptions(const std::optional<VMessOptions>& value) const;
    void setVLESSOptions(const std::optional<VLESSOptions>& value) const;
    void setStreamOptions(const std::optional<ProxyStreamOptions>& value) const;
    void setPacketEncodingOption(const std::optional<V2RayPacketEncoding>& value) const;
    void setHysteria2Options(const std::optional<Hysteria2Options>& value) const;
    void setTUICOptions(const std::optional<TUICOptions>& value) const;
    void setHTTP2Options(const std::optional<HTTP2ProxyOptions>& value) const;
    void setMASQUEOptions(const std::optional<MASQUEOptions>& value) const;
    void setSSHOptions(const std::optional<SSHOptions>& value) const;

    // The proxy's password or none; may throw.
    using PasswordReader = std::function<std::optional<std::string>(const ProxyServerProfile&)>;
    // The transfer record, its password from `reader` (none given: the record's own, with no secret
    // store). A read that throws
    // leaves the record without a password, marks it when the kind or the user name needs one, and logs
    // "proxy-keychain-read-failed" at most once a minute per proxy. A record whose kind uses a secret
    // that is sealed in the file and did not open is marked too. Never throws.
    ProxyProfileDTO makeDTO(const PasswordReader& reader) const;
    // The first secret-bearing property the proxy's kind uses that is sealed in the file and did not
    // open (its key is not available), or none.
    std::optional<std::string> unopenedSecret() const;
    // Its password or a secret its kind uses is sealed under the store's key, which the secret store
    // does not give now: locked, not missing.
    bool secretsLocked() const;
    // The sealed properties that did not open; after the record was written from a form that read them
    // as absent, restoreLocked puts back each of them the form left empty, so the stored bytes stay.
    std::vector<std::string> lockedProperties() const;
    void restoreLocked(const std::vector<std::string>& properties) const;
};

} // namespace muvelo

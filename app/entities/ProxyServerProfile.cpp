#include "app/entities/ProxyServerProfile.h"

#include "app/entities/KeychainService.h"

#include "app/shell/AppLog.h"
#include "app/shell/MainActorClock.h"
#include "app/store/ConfigurationSchema.h"
#include "platform/store/Predicate.h"
#include "shared/runtime/LogThrottle.h"

namespace muvelo {

using platform::store::FetchDescriptor;
using platform::store::ModelContext;
using platform::store::Predicate;

namespace {

// One throttle for the whole process: a proxy's failed password read is logged at most once a minute.
LogThrottle& passwordReadThrottle() {
    static LogThrottle* throttle = new LogThrottle(platform::runtime::Seconds(60), mainActorClock());
    return *throttle;
}

} // namespace

ProxyServerProfile ProxyServerProfile::insert(ModelContext& context, const Values& values) {
    ProxyServerProfile proxy(context.insert(ConfigurationModel::proxyServerProfile, values.id));
    proxy.setName(values.name);
    proxy.setType(values.type);
    proxy.setHost(values.host);
    proxy.setPort(values.port);
    proxy.setUsername(values.username);
    proxy.setEnabled(values.isEnabled);
    proxy.setSupportedProtocols(values.supportedProtocols.value_or(defaultSupportedProtocols(values.type)));
    proxy.setFailureBehavior(values.failureBehavior);
    proxy.setCanReachPrivateNetwork(values.canReachPrivateNetwork);
    proxy.setPrivateNetworkRoutes(values.privateNetworkRoutes);
    proxy.setPasswordKeychainMigrated(values.passwordKeychainMigrated);
    proxy.set("createdAt", values.createdAt);
    proxy.setUpdatedAt(values.updatedAt);
    proxy.setSortOrder(values.sortOrder);
    return proxy;
}

std::vector<ProxyServerProfile> ProxyServerProfile::fetchAll(ModelContext& context) {
    std::vector<ProxyServerProfile> proxies;
    for (auto& object : context.fetch(FetchDescriptor(ConfigurationModel::proxyServerProfile))) {
        proxies.emplace_back(std::move(object));
    }
    return proxies;
}

std::optional<ProxyServerProfile> ProxyServerProfile::fetch(ModelContext& context, const UUID& id) {
    auto found = context.fetch(FetchDescriptor(ConfigurationModel::proxyServerProfile, Predicate::equal("id", id), {}, 1));
    if (found.empty()) return std::nullopt;
    return ProxyServerProfile(std::move(found.front()));
}

ProxyType ProxyServerProfile::type() const {
    const std::string stored = text("type");
    if (auto type = proxyTypeFromRawValue(stored)) return *type;
    return proxyTypeFromCaseInsensitiveRawValue(stored).value_or(ProxyType::socks5);
}

std::optional<SupportedProtocols> ProxyServerProfile::supportedProtocols() const {
    auto stored = optionalText("supportedProtocols");
    return stored ? supportedProtocolsFromRawValue(*stored) : std::nullopt;
}

void ProxyServerProfile::setSupportedProtocols(std::optional<SupportedProtocols> protocols) const {
    setOptional("supportedProtocols",
                protocols ? std::optional<std::string>(rawValue(*protocols)) : std::optional<std::string>());
}

std::optional<ProxyFailureBehavior> ProxyServerProfile::failureBehavior() const {
    auto stored = optionalText("failureBehavior");
    return stored ? proxyFailureBehaviorFromRawValue(*stored) : std::nullopt;
}

void ProxyServerProfile::setFailureBehavior(std::optional<ProxyFailureBehavior> behavior) const {
    setOptional("failureBehavior",
                behavior ? std::optional<std::string>(rawValue(*behavior)) : std::optional<std::string>());
}

std::string ProxyServerProfile::addressText() const {
    return host() + ":" + std::to_string(port());
}

SupportedProtocols ProxyServerProfile::effectiveSupportedProtocols() const {
    return supportedProtocols().value_or(defaultSupportedProtocols(type()));
}

std::optional<std::string> ProxyServerProfile::readPassword(const KeychainPasswordReader& secretStore) const {
    if (auto stored = password()) return stored;
    // A sealed password that did not open (the store's key is not available) is unreadable, not absent:
    // the proxy needs a password the app cannot give it.
    if (object()->isUnopened("password")) throw KeychainError::decoding();
    if (!flag("passwordKeychainMigrated")) return std::nullopt;
    // Without the secret store the marked row has nothing to read: as if its item were missing.
    if (!secretStore) return std::nullopt;
    return secretStore(id());
}

std::optional<std::string> ProxyServerProfile::unopenedSecret() const {
    std::vector<const char*> used{"tlsClientIdentity"};
    switch (type()) {
    case ProxyType::shadowsocks: used.push_back("shadowTLSPassword"); break;
    case ProxyType::hysteria2: used.push_back("hysteria2ObfuscationPassword"); break;
    case ProxyType::ssh: used.push_back("sshPrivateKey"); break;
    default: break;
    }
    for (const char* property : used) {
        if (object()->isUnopened(property)) return std::string(property);
    }
    return std::nullopt;
}

std::vector<std::string> ProxyServerProfile::lockedProperties() const {
    std::vector<std::string> locked;
    for (const auto& property : object()->entity().properties) {
        if (property.sealed && object()->isUnopened(property.name)) locked.push_back(property.name);
    }
    return locked;
}

void ProxyServerProfile::restoreLocked(const std::vector<std::string>& properties) const {
    for (const auto& property : properties) {
        const Value& now = object()->value(property);
        const auto* text = std::get_if<std::string>(&now);
        const auto* bytes = std::get_if<Bytes>(&now);
        // Absent again is unchanged: the stored value is not written.
        if ((text && text->empty()) || (bytes && bytes->empty())) object()->setValue(property, Value{});
    }
}

bool ProxyServerProfile::secretsLocked() const { return object()->isUnopened("password") || unopenedSecret().has_value(); }

ProxyProfileDTO ProxyServerProfile::makeDTO(const PasswordReader& reader) const {
    ProxyProfileDTO dto;
    dto.id = id();
    dto.name = name();
    dto.type = type();
    dto.host = host();
    dto.port = port();
    dto.username = username();
    try {
        dto.password = reader ? reader(*this) : readPassword({});
    } catch (const std::exception& error) {
        if (passwordReadThrottle().shouldLog(dto.id.uuidString())) {
            AppLog::data().errorEvent("proxy-keychain-read-failed", "name=" + dto.name + ", error=" + error.what());
        }
        dto.password.reset();
        dto.storedPasswordUnreadable = (dto.username && !dto.username->empty()) || needsPasswordWithoutUser(dto.type);
    }
    // Without a secret it uses the proxy would be tried with an empty one; it fails as a credential instead.
    if (!dto.storedPasswordUnreadable) {
        if (const auto secret = unopenedSecret()) {
            if (passwordReadThrottle().shouldLog(dto.id.uuidString())) {
                AppLog::data().errorEvent("proxy-keychain-read-failed", "name=" + dto.name + ", error=" + *secret +
                                                                            " is sealed under a key that is not available");
            }
            dto.storedPasswordUnreadable = true;
        }
    }
    dto.isEnabled = isEnabled();
    dto.supportedProtocols = effectiveSupportedProtocols();
    dto.failureBehavior = failureBehavior().value_or(ProxyFailureBehavior::block);
    dto.canReachPrivateNetwork = flag("canReachPrivateNetwork");
    dto.privateNetworkRoutes = privateNetworkRoutes();
    dto.outboundInterface = outboundInterface();
    dto.tls = tlsOptions();
    dto.shadowsocks = shadowsocksOptions();
    dto.vmess = vmessOptions();
    dto.vless = vlessOptions();
    dto.stream = streamOptions();
    dto.packetEncoding = packetEncodingOption();
    dto.hysteria2 = hysteria2Options();
    dto.tuic = tuicOptions();
    dto.anytls = anytlsOptions();
    dto.http2 = http2Options();
    dto.masque = masqueOptions();
    dto.ssh = sshOptions();
    dto.frontProxyID = frontProxyID();
    dto.createdAt = createdAt();
    dto.updatedAt = updatedAt();
    return dto;
}

} // namespace muvelo

#include "app/entities/SubscriptionProfile.h"

#include "app/entities/SubscriptionContent.h"
#include "app/entities/SubscriptionDates.h"
#include "app/entities/SubscriptionPool.h"
#include "app/entities/SubscriptionReadCache.h"
#include "app/shell/AppLog.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/StoredValues.h"
#include "platform/foundation/BoundedJSON.h"

#include <nlohmann/json.hpp>

#include <array>

namespace muvelo {

using platform::store::Value;

namespace {

constexpr std::array<std::string_view, 14> reasonNames{
    "noAddress", "invalidAddress",   "keychainUnreadable", "timedOut",      "unreachable",
    "httpStatus", "tooLarge",        "webPage",            "empty",         "notText",
    "unsupportedFormat", "unrecognizedFormat", "noUsableNodes", "tooManyNodes"};

Value optionalTextValue(const std::optional<std::string>& text) {
    if (!text) return Value{};
    return Value{*text};
}

std::optional<std::string> storedOptionalText(const platform::store::ModelObject& record, const char* property) {
    const std::string* text = stored::storedText(record, property);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

const Bytes* storedData(const platform::store::ModelObject& record, const char* property) {
    return std::get_if<Bytes>(&record.value(property));
}

} // namespace

std::string_view rawValue(SubscriptionUDPOverride value) {
    switch (value) {
    case SubscriptionUDPOverride::asGiven: return "auto";
    case SubscriptionUDPOverride::on: return "on";
    case SubscriptionUDPOverride::off: return "off";
    }
    return "auto";
}

std::optional<SubscriptionUDPOverride> subscriptionUDPOverrideFromRawValue(std::string_view text) {
    if (text == "auto") return SubscriptionUDPOverride::asGiven;
    if (text == "on") return SubscriptionUDPOverride::on;
    if (text == "off") return SubscriptionUDPOverride::off;
    return std::nullopt;
}

std::string_view rawValue(SubscriptionUpdateFailure::Reason reason) {
    return reasonNames[static_cast<std::size_t>(reason)];
}

std::optional<SubscriptionUpdateFailure::Reason> subscriptionFailureReasonFromRawValue(std::string_view text) {
    for (std::size_t i = 0; i < reasonNames.size(); ++i) {
        if (reasonNames[i] == text) return static_cast<SubscriptionUpdateFailure::Reason>(i);
    }
    return std::nullopt;
}

Bytes SubscriptionUpdateFailure::encoded() const {
    nlohmann::json json{{"reason", std::string(rawValue(reason))},
                        {"at", subscriptiondates::iso8601(at)},
                        {"consecutive", consecutive}};
    if (detail) json["detail"] = *detail;
    const std::string text = json.dump();
    return Bytes(text.begin(), text.end());
}

std::optional<SubscriptionUpdateFailure> SubscriptionUpdateFailure::decoded(const Bytes& data) {
    auto json = parseBoundedJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), nullptr, 4);
    if (!json || !json->is_object()) return std::nullopt;
    auto reason = json->find("reason");
    auto at = json->find("at");
    auto consecutive = json->find("consecutive");
    if (reason == json->end() || !reason->is_string() || at == json->end() || !at->is_string() ||
        consecutive == json->end() || !consecutive->is_number_integer()) {
        return std::nullopt;
    }
    SubscriptionUpdateFailure failure;
    auto known = subscriptionFailureReasonFromRawValue(reason->get<std::string>());
    auto date = subscriptiondates::fromISO8601(at->get<std::string>());
    if (!known || !date) return std::nullopt;
    failure.reason = *known;
    failure.at = *date;
    failure.consecutive = consecutive->get<std::int64_t>();
    if (auto detail = json->find("detail"); detail != json->end() && !detail->is_null()) {
        if (!detail->is_string()) return std::nullopt;
        failure.detail = detail->get<std::string>();
    }
    return failure;
}

namespace {

class KeychainSubscriptionSecretStore final : public SubscriptionSecretStore {
public:
    explicit KeychainSubscriptionSecretStore(KeychainService& keychain) : keychain_(keychain) {}
    std::optional<SubscriptionSecrets> read(const UUID& subscription) override {
        return SubscriptionSecrets::readFromKeychain(subscription, keychain_);
    }
    void remove(const UUID& subscription) override { SubscriptionSecrets::deleteFromKeychain(subscription, keychain_); }

private:
    KeychainService& keychain_;
};

} // namespace

std::unique_ptr<SubscriptionSecretStore> keychainSubscriptionSecretStore(KeychainService& keychain) {
    return std::make_unique<KeychainSubscriptionSecretStore>(keychain);
}

SubscriptionProfile::SubscriptionProfile(std::shared_ptr<platform::store::ModelObject> record)
    : PersistentModel(std::move(record)) {}

SubscriptionProfile SubscriptionProfile::create(platform::store::ModelContext& context, const std::string& name,
                                                Date now) {
    auto record = context.insert(ConfigurationModel::subscriptionProfile);
    record->setValue("name", name);
    record->setValue("isEnabled", true);
    record->setValue("createdAt", now);
    record->setValue("updatedAt", now);
    return SubscriptionProfile(std::move(record));
}

SubscriptionProfile SubscriptionProfile::of(const platform::store::ModelObject& record) {
    return SubscriptionProfile(std::const_pointer_cast<platform::store::ModelObject>(record.shared_from_this()));
}

std::string SubscriptionProfile::name() const { return stored::storedTextOrEmpty(*object(), "name"); }

SubscriptionSettings SubscriptionProfile::settings() const {
    SubscriptionSettings settings;
    settings.intervalHours = stored::storedInteger(*object(), "intervalHours").value_or(24);
    settings.includeFilter = storedOptionalText(*object(), "includeFilter");
    settings.excludeFilter = storedOptionalText(*object(), "excludeFilter");
    settings.namePrefix = storedOptionalText(*object(), "namePrefix");
    settings.userAgent = storedOptionalText(*object(), "userAgent");
    const std::string udp = stored::storedTextOrEmpty(*object(), "udp");
    settings.udp = udp == "on"    ? SubscriptionUDPOverride::on
                   : udp == "off" ? SubscriptionUDPOverride::off
                                  : SubscriptionUDPOverride::asGiven;
    return settings;
}

void SubscriptionProfile::setSettings(const SubscriptionSettings& settings) {
    object()->setValue("intervalHours", settings.intervalHours);
    object()->setValue("includeFilter", optionalTextValue(settings.includeFilter));
    object()->setValue("excludeFilter", optionalTextValue(settings.excludeFilter));
    object()->setValue("namePrefix", optionalTextValue(settings.namePrefix));
    object()->setValue("userAgent", optionalTextValue(settings.userAgent));
    object()->setValue("udp", settings.udp == SubscriptionUDPOverride::asGiven
                                 ? Value{}
                                 : Value{std::string(rawValue(settings.udp))});
}

std::optional<OutboundInterface> SubscriptionProfile::outboundInterface() const {
    const std::string name = stored::storedTextOrEmpty(*object(), "outboundInterfaceName");
    if (name.empty()) return std::nullopt;
    OutboundInterface interface;
    interface.name = name;
    const std::string* display = stored::storedText(*object(), "outboundInterfaceDisplayName");
    interface.displayName = display && !display->empty() ? *display : name;
    interface.fallsBackToDefault = stored::storedFlag(*object(), "outboundInterfaceFallsBack");
    return interface;
}

void SubscriptionProfile::setOutboundInterface(const std::optional<OutboundInterface>& interface) {
    if (!interface) {
        object()->setValue("outboundInterfaceName", Value{});
        object()->setValue("outboundInterfaceDisplayName", Value{});
        object()->setValue("outboundInterfaceFallsBack", Value{});
        return;
    }
    object()->setValue("outboundInterfaceName", interface->name);
    object()->setValue("outboundInterfaceDisplayName", interface->displayName);
    object()->setValue("outboundInterfaceFallsBack", interface->fallsBackToDefault);
}

std::optional<SubscriptionUpdateFailure> SubscriptionProfile::failure() const {
    const Bytes* data = storedData(*object(), "failureData");
    if (!data || data->empty()) return std::nullopt;
    return SubscriptionUpdateFailure::decoded(*data);
}

void SubscriptionProfile::setFailure(const std::optional<SubscriptionUpdateFailure>& failure) {
    object()->setValue("failureData", failure ? Value{failure->encoded()} : Value{});
}

std::optional<SubscriptionSecrets> SubscriptionProfile::secrets() const {
    const Bytes* data = storedData(*object(), "secretsData");
    if (!data || data->empty()) return std::nullopt;
    try {
        return SubscriptionReadCache::decodedSecrets(id(), *data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void SubscriptionProfile::setSecrets(const SubscriptionSecrets& secrets) {
    SubscriptionSecrets::storeInRecord(secrets, *object());
}

bool SubscriptionProfile::secretsInKeychain() const { return stored::storedFlag(*object(), "secretsInKeychain"); }

bool SubscriptionProfile::secretsLocked() const { return object()->isUnopened("secretsData"); }

std::optional<SubscriptionSecrets> SubscriptionProfile::readSecrets(const LegacyRead& legacy) const {
    if (const Bytes* data = storedData(*object(), "secretsData")) return SubscriptionReadCache::decodedSecrets(id(), *data);
    // Read as absent, the link would be "missing" and an update would write the legacy item or nothing over it.
    if (secretsLocked()) throw SecretsLockedError();
    if (secretsInKeychain() && legacy) return legacy(id());
    return std::nullopt;
}

std::optional<SubscriptionSecrets> SubscriptionProfile::readSecrets(SubscriptionSecretStore& legacy) const {
    return readSecrets([&legacy](const UUID& subscription) { return legacy.read(subscription); });
}

std::optional<SubscriptionContent> SubscriptionProfile::content() const {
    return SubscriptionReadCache::content(id(), storedData(*object(), "contentData"));
}

SubscriptionPool SubscriptionProfile::pool(const SubscriptionSettings& settings) const {
    return SubscriptionReadCache::pool(id(), storedData(*object(), "contentData"), settings);
}

SubscriptionPool SubscriptionProfile::pool() const { return pool(settings()); }

namespace {

Date storedUpdatedAt(const platform::store::ModelObject& record) {
    const Date* date = std::get_if<Date>(&record.value("updatedAt"));
    return date ? *date : Date{};
}

bool needsSecret(const SubscriptionNode& node) {
    return needsPasswordWithoutUser(node.type) || node.username.has_value();
}

} // namespace

std::vector<ProxyProfileDTO> SubscriptionProfile::nodeProfiles(const LegacyRead& legacy) const {
    return nodeProfiles(legacy, SubscriptionReadCache::keychainThrottle());
}

std::vector<ProxyProfileDTO> SubscriptionProfile::nodeProfiles(const LegacyRead& legacy, LogThrottle& throttle) const {
    std::optional<SubscriptionSecrets> secrets;
    bool readFailed = false;
    try {
        secrets = readSecrets(legacy);
    } catch (const std::exception& error) {
        readFailed = true;
        if (throttle.shouldLog(id().uuidString())) {
            AppLog::data().errorEvent("subscription-keychain-read-failed",
                                      "name=" + name() + ", error=" + error.what());
        }
    }
    const auto stored = content();
    const Date stamp = stored ? stored->fetchedAt : storedUpdatedAt(*object());
    const SubscriptionPool members = pool();
    const auto interface = outboundInterface();
    std::vector<ProxyProfileDTO> profiles;
    profiles.reserve(members.members.size());
    for (const SubscriptionPool::Member& member : members.members) {
        const SubscriptionNode& node = member.node;
        ProxyProfileDTO profile;
        profile.id = member.id;
        profile.name = member.name;
        profile.type = node.type;
        profile.host = node.host;
        profile.port = node.port;
        profile.username = node.username;
        if (secrets) {
            if (auto found = secrets->nodes.find(node.name); found != secrets->nodes.end()) profile.password = found->second;
        }
        profile.isEnabled = true;
        profile.supportedProtocols = member.carriesUDP ? SupportedProtocols::both : SupportedProtocols::tcpOnly;
        profile.failureBehavior = ProxyFailureBehavior::block;
        profile.canReachPrivateNetwork = false;
        profile.outboundInterface = interface;
        profile.tls = node.tls;
        profile.shadowsocks = node.shadowsocks;
        profile.vmess = node.vmess;
        profile.vless = node.vless;
        profile.stream = node.stream;
        profile.packetEncoding = node.packetEncoding;
        profile.hysteria2 = node.hysteria2;
        profile.tuic = node.tuic;
        profile.anytls = node.anytls;
        profile.createdAt = stamp;
        profile.updatedAt = stamp;
        profile.storedPasswordUnreadable = readFailed && needsSecret(node);
        profiles.push_back(std::move(profile));
    }
    return profiles;
}

} // namespace muvelo

#pragma once

// A subscription's stored record and the values kept on it: its settings, its network interface,
// its last failed check and its secrets (the link and the nodes' credentials, in `secretsData`, which
// the store keeps sealed). Records written by older builds may still keep the secrets in a
// secret-store item, which `secretsInKeychain` marks.

#include "app/entities/KeychainService.h"
#include "app/entities/PersistentModel.h"
#include "app/entities/SubscriptionSecrets.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "platform/store/ModelContext.h"
#include "platform/store/ModelObject.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/options/OutboundInterface.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

class LogThrottle;
struct SubscriptionContent;
struct SubscriptionPool;

enum class SubscriptionUDPOverride { asGiven, on, off };
// "auto", "on", "off".
std::string_view rawValue(SubscriptionUDPOverride value);
std::optional<SubscriptionUDPOverride> subscriptionUDPOverrideFromRawValue(std::string_view text);

struct SubscriptionSettings {
    std::int64_t intervalHours = 24;
    std::optional<std::string> includeFilter;
    std::optional<std::string> excludeFilter;
    std::optional<std::string> namePrefix;
    SubscriptionUDPOverride udp = SubscriptionUDPOverride::asGiven;
    std::optional<std::string> userAgent;  // none: the fetcher's default

    friend bool operator==(const SubscriptionSettings&, const SubscriptionSettings&) = default;
};

struct SubscriptionUpdateFailure {
    // Coded by these names.
    enum class Reason {
        noAddress, invalidAddress, keychainUnreadable, timedOut, unreachable, httpStatus, tooLarge, webPage, empty,
        notText, unsupportedFormat, unrecognizedFormat, noUsableNodes, tooManyNodes
    };
    Reason reason = Reason::unreachable;
    // A time-out's detail is the whole fetch's limit in seconds when that is what ran out.
    std::optional<std::string> detail;
    Date at;
    std::int64_t consecutive = 1;

    // {"reason", "detail" (left out when none), "at" (ISO-8601), "consecutive"}.
    Bytes encoded() const;
    // None for any other shape, an unknown reason or a date that is not ISO-8601 in whole seconds.
    static std::optional<SubscriptionUpdateFailure> decoded(const Bytes& json);

    friend bool operator==(const SubscriptionUpdateFailure&, const SubscriptionUpdateFailure&) = default;
};

std::string_view rawValue(SubscriptionUpdateFailure::Reason reason);
std::optional<SubscriptionUpdateFailure::Reason> subscriptionFailureReasonFromRawValue(std::string_view text);

// The legacy secret-store items of subscriptions: read as a fallback, deleted once they are not needed.
class SubscriptionSecretStore {
public:
    virtual ~SubscriptionSecretStore() = default;
    // None when there is no item; throws KeychainError when the item is refused or does not decode.
    virtual std::optional<SubscriptionSecrets> read(const UUID& subscription) = 0;
    // A missing item is no error; throws KeychainError for any other failure.
    virtual void remove(const UUID& subscription) = 0;
};

// The store over the app's keychain service (which must outlive it).
std::unique_ptr<SubscriptionSecretStore> keychainSubscriptionSecretStore(KeychainService& keychain);

// The computed members of one stored subscription record. A view: it holds the record, not a copy.
// Secrets the store holds sealed under its key, which the secret store does not give now (locked).
class SecretsLockedError : public Error {
public:
    SecretsLockedError() : Error("the secrets are locked in the secret store: the configuration store's key is not available now") {}
};

class SubscriptionProfile : public PersistentModel {
public:
    explicit SubscriptionProfile(std::shared_ptr<platform::store::ModelObject> record);
    // The view of a record read elsewhere; reading members through it never writes.
    static SubscriptionProfile of(const platform::store::ModelObject& record);

    // A new record named `name` in `context`: enabled, created and updated `now`, nothing else set.
    static SubscriptionProfile create(platform::store::ModelContext& context, const std::string& name, Date now);

    std::string name() const;
    platform::store::ModelObject& record() const { return *object(); }

    // The six stored setting fields; an empty interval reads as 24, any `udp` text but "on" and "off"
    // as given. Writing stores the interval always and an empty `udp` for as given.
    SubscriptionSettings settings() const;
    void setSettings(const SubscriptionSettings& settings);

    // None when no name (or the empty name) is stored; a missing display name is the name, a missing
    // fall-back flag false. None clears all three fields.
    std::optional<OutboundInterface> outboundInterface() const;
    void setOutboundInterface(const std::optional<OutboundInterface>& interface);

    // None when absent or undecodable. Writing none (or what cannot be encoded) clears it.
    std::optional<SubscriptionUpdateFailure> failure() const;
    void setFailure(const std::optional<SubscriptionUpdateFailure>& failure);

    // The secrets kept in the record; none when absent or undecodable. Never looks at the secret store.
    std::optional<SubscriptionSecrets> secrets() const;
    // Stores the secrets and clears the legacy mark.
    void setSecrets(const SubscriptionSecrets& secrets);
    bool secretsInKeychain() const;
    // The record holds secrets sealed under the store's key, which is not available now: they read as
    // absent, though they are there.
    bool secretsLocked() const;

    // The legacy item's read: none when there is no item; may throw.
    using LegacyRead = std::function<std::optional<SubscriptionSecrets>(const UUID& subscription)>;

    // The record's secrets (KeychainError decodingFailed when they do not decode, SecretsLockedError
    // while they are locked), else (when it is marked) the legacy item, else none; the store's error
    // passes on. The one reader of secrets
    // that may fall back to the legacy item.
    std::optional<SubscriptionSecrets> readSecrets(const LegacyRead& legacy) const;
    std::optional<SubscriptionSecrets> readSecrets(SubscriptionSecretStore& legacy) const;

    // The last good content; none when absent or undecodable.
    std::optional<SubscriptionContent> content() const;
    // The pool for these settings (or the record's own).
    SubscriptionPool pool(const SubscriptionSettings& settings) const;
    SubscriptionPool pool() const;

    // One transfer record per pool member, in pool order, for the routing. A secrets read that fails is
    // logged (once a minute per subscription through `throttle`) and the nodes come without
    // passwords, those that need one marked unreadable.
    std::vector<ProxyProfileDTO> nodeProfiles(const LegacyRead& legacy, LogThrottle& throttle) const;
    std::vector<ProxyProfileDTO> nodeProfiles(const LegacyRead& legacy) const;
};

} // namespace muvelo

#pragma once

// One configuration: a named set of per-app rules, what happens to apps without a rule (its default
// target), the Wi-Fi networks that activate it, and its copy of the extension-wide proxy settings. At
// most one is active, and one is whenever any exists.

#include "app/entities/PersistentModel.h"
#include "platform/store/ModelContext.h"
#include "shared/model/OutboundReference.h"
#include "shared/model/ProxyMode.h"
#include "shared/model/ProxySettings.h"

#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class AppConfiguration : public PersistentModel {
public:
    using PersistentModel::PersistentModel;

    struct Values {
        UUID id = UUID::random();
        std::string name;
        std::string icon = "network";
        bool isActive = false;
        std::optional<std::string> triggerSSIDs;
        bool switchesOnOtherWiFi = false;
        OutboundReference defaultTarget = OutboundReference::direct();
        std::optional<Bytes> proxySettingsData;
        std::int64_t sortOrder = 0;
        Date createdAt;
        Date updatedAt;
    };
    // A new configuration in `context` (pending until the context saves).
    static AppConfiguration insert(platform::store::ModelContext& context, const Values& values);

    // Every configuration of the context; sorted by sortOrder when asked, else in the store's order.
    static std::vector<AppConfiguration> fetchAll(platform::store::ModelContext& context, bool bySortOrder = false);
    // The active ones (at most `limit`), in the store's order.
    static std::vector<AppConfiguration> fetchActive(platform::store::ModelContext& context,
                                                     std::optional<std::int64_t> limit = std::nullopt);
    static std::optional<AppConfiguration> fetch(platform::store::ModelContext& context, const UUID& id);

    std::string name() const { return text("name"); }
    void setName(const std::string& name) const { set("name", name); }
    std::string icon() const { return text("icon"); }
    void setIcon(const std::string& icon) const { set("icon", icon); }
    bool isActive() const { return flag("isActive"); }
    void setActive(bool active) const { set("isActive", active); }
    std::optional<std::string> triggerSSIDs() const { return optionalText("triggerSSIDs"); }
    void setTriggerSSIDs(const std::optional<std::string>& names) const { setOptional("triggerSSIDs", names); }
    bool switchesOnOtherWiFi() const { return flag("switchesOnOtherWiFi"); }
    void setSwitchesOnOtherWiFi(bool switches) const { set("switchesOnOtherWiFi", switches); }
    // The stored mode as the store's coding reads it (an unknown text as block).
    ProxyMode defaultMode() const;
    std::optional<UUID> defaultProxyID() const { return optionalUUID("defaultProxyID"); }
    std::optional<Bytes> proxySettingsData() const { return optionalBytes("proxySettingsData"); }
    void setProxySettingsData(const std::optional<Bytes>& data) const { setOptional("proxySettingsData", data); }
    std::int64_t sortOrder() const { return integer("sortOrder"); }
    void setSortOrder(std::int64_t order) const { set("sortOrder", order); }
    Date createdAt() const { return date("createdAt"); }
    Date updatedAt() const { return date("updatedAt"); }
    void setUpdatedAt(Date at) const { set("updatedAt", at); }

    // The stored pair read as a reference: proxy without an id reads as block; an id next to direct or
    // block is ignored. Writing stores the mode, then the id.
    OutboundReference defaultTarget() const;
    void setDefaultTarget(const OutboundReference& target) const;

    // The names of triggerSSIDs: split at commas, each trimmed of tabs and space separators (line breaks
    // stay), empty ones dropped.
    std::vector<std::string> triggerSSIDList() const;

    // The settings' JSON into proxySettingsData (absent, logged, when it cannot be coded); updatedAt now.
    void updateProxySettings(const ProxySettings& settings) const;
    // Repairs a pair that disagrees (as the default target reads it); true when it changed it.
    bool normalizeDefaultTarget() const;

    struct Deletion;
    // Deletes the configuration with its rules and saves; hands the active flag on to the one with the
    // lowest sortOrder. Throws the context's fetch or save error, leaving what it did pending.
    Deletion deleteWithRules(platform::store::ModelContext& context) const;
};

struct AppConfiguration::Deletion {
    std::int64_t deletedRuleCount = 0;
    // The configuration that became active in place of this one.
    std::optional<AppConfiguration> newlyActive;
};

} // namespace muvelo

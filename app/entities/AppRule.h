#pragma once

// One per-app rule of the configuration store: a target (app, helper, XPC service, extension, tool,
// script, package, folder or identifier prefix) and what happens to its traffic. A child rule is a rule
// of its own whose parentRuleID names its top-level rule. The model reads and writes the stored record
// of its context (absent stays absent); identity is the stored record. Main actor only.

#include "app/entities/PersistentModel.h"
#include "app/shell/AppLanguage.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "platform/store/ModelContext.h"
#include "platform/store/ModelObject.h"
#include "shared/model/AppRuleDTO.h"
#include "shared/model/AppType.h"
#include "shared/model/OutboundReference.h"
#include "shared/model/ProxyMode.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class AppRule : public PersistentModel {
public:
    explicit AppRule(std::shared_ptr<platform::store::ModelObject> object) : PersistentModel(std::move(object)) {}

    // What a new rule is made of; the two false defaults are the schema's.
    struct Values {
        UUID id = UUID::random();
        std::string bundleID;
        std::string appName;
        std::optional<std::string> customName;
        bool isEnabled = true;
        ProxyMode proxyMode = ProxyMode::direct;
        std::optional<std::string> appPath;
        std::optional<UUID> targetProxyID;
        std::optional<UUID> parentRuleID;
        std::optional<UUID> configurationID;
        AppType appType = AppType::unknown;
        bool childrenInherit = false;
        bool spawnedProcessesInherit = false;
        bool killSwitch = false;
        std::int64_t matchCount = 0;
        std::optional<Date> lastMatchTime;
        Date createdAt;
        std::optional<std::string> targetHosts;
        std::optional<std::string> targetPorts;
        std::optional<std::int64_t> sortOrder;
    };
    // A new rule in `context`, pending until the context saves.
    static AppRule insert(platform::store::ModelContext& context, const Values& values);
    // Every rule of the context, no filter and no order. Throws the context's fetch error.
    static std::vector<AppRule> fetchAll(platform::store::ModelContext& context);
    // The child rules of `parent`, no order. Throws the context's fetch error.
    static std::vector<AppRule> fetchChildren(platform::store::ModelContext& context, const UUID& parent);
    // One new rule per rule given, inserted into `context` and belonging to `configuration`: its values
    // copied with a fresh id, no matches yet, the outbound carried through its reference (a proxy rule
    // without a proxy becomes a block rule), and a child rule whose parent is among `rules` pointing at
    // that parent's copy; any other copy has no parent. Nothing is saved.
    static std::vector<std::shared_ptr<platform::store::ModelObject>> cloneRules(
        platform::store::ModelContext& context, const std::vector<std::shared_ptr<platform::store::ModelObject>>& rules,
        const UUID& configuration);

    std::string bundleID() const;
    void setBundleID(const std::string& value) const;
    std::string appName() const;
    void setAppName(const std::string& value) const;
    std::optional<std::string> customName() const;
    void setCustomName(const std::optional<std::string>& value) const;
    bool isEnabled() const;
    void setEnabled(bool value) const;
    // The stored mode as the store's coding reads it (an unknown text as block).
    ProxyMode proxyMode() const;
    void setProxyMode(ProxyMode value) const;
    std::optional<std::string> appPath() const;
    void setAppPath(const std::optional<std::string>& value) const;
    std::optional<UUID> targetProxyID() const;
    void setTargetProxyID(const std::optional<UUID>& value) const;
    std::optional<UUID> parentRuleID() const;
    std::optional<UUID> configurationID() const;
    // An unknown stored text reads as unknown.
    AppType appType() const;
    void setAppType(AppType value) const;
    bool childrenInherit() const;
    void setChildrenInherit(bool value) const;
    bool spawnedProcessesInherit() const;
    void setSpawnedProcessesInherit(bool value) const;
    bool killSwitch() const;
    void setKillSwitch(bool value) const;
    std::int64_t matchCount() const;
    std::optional<Date> lastMatchTime() const;
    Date createdAt() const;
    std::optional<std::string> targetHosts() const;
    void setTargetHosts(const std::optional<std::string>& value) const;
    std::optional<std::string> targetPorts() const;
    void setTargetPorts(const std::optional<std::string>& value) const;
    std::optional<std::int64_t> sortOrder() const;
    void setSortOrder(const std::optional<std::int64_t>& value) const;

    // The custom name when present and not empty (blanks count as a name), else the app name.
    std::string displayName() const { return displayName(*object()); }
    // proxy with an outbound gives entry, proxy without one block. Writing sets the mode, then the id.
    OutboundReference outboundReference() const;
    void setOutboundReference(const OutboundReference& reference) const;
    // Rewrites a mode and outbound that disagree (with the store's warning line); true when it did.
    // Nothing is saved.
    bool normalizeOutbound() const;
    // The transfer record; sortOrder is not carried.
    AppRuleDTO makeDTO() const;

    // The rule list's order: ascending sortOrder (absent last), then the display name as the desktop
    // orders names ("2" before "10"), then the id's text.
    static bool precedes(const AppRule& a, const AppRule& b) { return precedes(*a.object(), *b.object()); }
    static void sort(std::vector<AppRule>& rules);

    // How long ago `date` was, in the rule list's short form: "Just now", "5m", "3h", "2d", "1w",
    // "4mo", "1y".
    static QString relativeTimeText(Date date, Date now, AppLanguage::Case language);

    // The same reads on a record, for code that holds records.
    static std::string displayName(const platform::store::ModelObject& rule);
    static bool precedes(const platform::store::ModelObject& a, const platform::store::ModelObject& b);
    static void sortForDisplay(std::vector<std::shared_ptr<platform::store::ModelObject>>& rules);
};

} // namespace muvelo

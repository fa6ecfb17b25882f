#pragma once

// A policy group: a named outbound that picks one of its members for each connection. Its settings are
// stored as plain texts and numbers and read into one typed value; a row whose kind is missing or
// unknown is not a usable group.

#include "app/entities/PersistentModel.h"
#include "app/entities/ProxyGroupDraft.h"
#include "app/entities/ProxyGroupSettings.h"
#include "platform/store/ModelContext.h"
#include "shared/model/ProxyGroupDTO.h"

#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class ProxyGroupProfile : public PersistentModel {
public:
    using PersistentModel::PersistentModel;

    struct Values {
        UUID id = UUID::random();
        std::string name;
        bool isEnabled = true;
        std::optional<std::int64_t> sortOrder;
        Date createdAt;
        Date updatedAt;
    };
    static ProxyGroupProfile insert(platform::store::ModelContext& context, const Values& values);
    static std::vector<ProxyGroupProfile> fetchAll(platform::store::ModelContext& context);

    std::string name() const { return text("name"); }
    void setName(const std::string& name) const { set("name", name); }
    bool isEnabled() const { return flag("isEnabled"); }
    void setEnabled(bool enabled) const { set("isEnabled", enabled); }
    std::optional<std::int64_t> sortOrder() const { return optionalInteger("sortOrder"); }
    void setSortOrder(const std::optional<std::int64_t>& order) const { setOptional("sortOrder", order); }
    Date updatedAt() const { return date("updatedAt"); }
    void setUpdatedAt(Date date) const { set("updatedAt", date); }

    // None when the stored kind is absent or not one of the four raw texts; otherwise the stored values
    // with their defaults. Writing stores all twelve settings properties (none makes them all absent).
    std::optional<ProxyGroupSettings> settings() const;
    void setSettings(const std::optional<ProxyGroupSettings>& settings) const;
    // The group as a draft to edit: its name and settings; none when the settings cannot be read.
    std::optional<ProxyGroupDraft> draft() const;

    // None when the settings cannot be formed; the test URL falls back to `defaultTestURL`, and the
    // members include the matching nodes of the group's subscriptions.
    std::optional<ProxyGroupDTO> makeDTO(const std::string& defaultTestURL, const SubscriptionPools& pools) const;
};

} // namespace muvelo

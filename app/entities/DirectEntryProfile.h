#pragma once

// A direct entry: a named outbound that sends traffic straight out through one network interface the
// user chose. An entry without an interface is never sent to the extension.

#include "app/entities/PersistentModel.h"
#include "platform/store/ModelContext.h"
#include "shared/model/DirectEntryDTO.h"

#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class DirectEntryProfile : public PersistentModel {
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
    static DirectEntryProfile insert(platform::store::ModelContext& context, const Values& values);
    static std::vector<DirectEntryProfile> fetchAll(platform::store::ModelContext& context);

    std::string name() const { return text("name"); }
    void setName(const std::string& name) const { set("name", name); }
    bool isEnabled() const { return flag("isEnabled"); }
    void setEnabled(bool enabled) const { set("isEnabled", enabled); }
    std::optional<std::int64_t> sortOrder() const { return optionalInteger("sortOrder"); }
    void setSortOrder(std::optional<std::int64_t> order) const { setOptional("sortOrder", order); }
    std::optional<bool> dnsFollowsInterface() const { return optionalFlag("dnsFollowsInterface"); }
    void setDNSFollowsInterface(std::optional<bool> follows) const { setOptional("dnsFollowsInterface", follows); }
    std::optional<bool> canReachPrivateNetwork() const { return optionalFlag("canReachPrivateNetwork"); }
    void setCanReachPrivateNetwork(std::optional<bool> reach) const { setOptional("canReachPrivateNetwork", reach); }

    // None when no interface name (or an empty one) is stored; the display name falls back to the
    // name and the fall-back flag to false. Writing none clears all three fields.
    std::optional<OutboundInterface> outboundInterface() const;
    void setOutboundInterface(const std::optional<OutboundInterface>& value) const;

    // None without an interface; DNS through the interface and private networks the system's way
    // where nothing is stored.
    std::optional<DirectEntryDTO> makeDTO() const;
};

} // namespace muvelo

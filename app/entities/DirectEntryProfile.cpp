/*
 * Stores direct entries and turns them into the records that are passed on. The chosen interface
 * is spread over three optional fields, and the stored name decides whether there is one at all.
 * makeDTO depends on that reading: an entry gives no record until setOutboundInterface has stored
 * a name that is not empty.
 */
#include "app/entities/DirectEntryProfile.h"

#include "app/store/ConfigurationSchema.h"

namespace muvelo {

using platform::store::FetchDescriptor;
using platform::store::ModelContext;

// Neither the interface nor the DNS and private network choices are part of Values. They are left
// unset here and need their own setters.
DirectEntryProfile DirectEntryProfile::insert(ModelContext& context, const Values& values) {
    DirectEntryProfile entry(context.insert(ConfigurationModel::directEntryProfile, values.id));
    entry.setName(values.name);
    entry.setEnabled(values.isEnabled);
    entry.setSortOrder(values.sortOrder);
    entry.set("createdAt", values.createdAt);
    entry.set("updatedAt", values.updatedAt);
    return entry;
}

std::vector<DirectEntryProfile> DirectEntryProfile::fetchAll(ModelContext& context) {
    std::vector<DirectEntryProfile> entries;
    for (auto& object : context.fetch(FetchDescriptor(ConfigurationModel::directEntryProfile))) {
        entries.emplace_back(std::move(object));
    }
    return entries;
}

// With only the name "en0" stored, the result is "en0" for both name and display name, and no
// fallback. A display name stored without an interface name is ignored.
std::optional<OutboundInterface> DirectEntryProfile::outboundInterface() const {
    const auto name = optionalText("outboundInterfaceName");
    if (!name || name->empty()) return std::nullopt;
    return OutboundInterface{*name, optionalText("outboundInterfaceDisplayName").value_or(*name),
                             optionalFlag("outboundInterfaceFallsBack").value_or(false)};
}

// The three fields are written together, so a new choice never keeps the display name or fallback
// flag of the previous one.
void DirectEntryProfile::setOutboundInterface(const std::optional<OutboundInterface>& value) const {
    setOptional("outboundInterfaceName", value ? std::optional<std::string>(value->name) : std::nullopt);
    setOptional("outboundInterfaceDisplayName", value ? std::optional<std::string>(value->displayName) : std::nullopt);
    setOptional("outboundInterfaceFallsBack", value ? std::optional<bool>(value->fallsBackToDefault) : std::nullopt);
}

// A disabled entry still yields a record, with its flag carried along, so the receiver has to look
// at isEnabled.
std::optional<DirectEntryDTO> DirectEntryProfile::makeDTO() const {
    auto interface = outboundInterface();
    if (!interface) return std::nullopt;
    return DirectEntryDTO{id(),
                          name(),
                          isEnabled(),
                          std::move(*interface),
                          dnsFollowsInterface().value_or(true),
                          canReachPrivateNetwork().value_or(false)};
}

} // namespace muvelo

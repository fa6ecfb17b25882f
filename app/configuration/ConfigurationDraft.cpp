/*
 * Builds drafts, blank or from a stored configuration, and checks whether one can be saved.
 */
#include "app/configuration/ConfigurationDraft.h"

#include "shared/options/OptionText.h"

namespace muvelo {

const ConfigurationDraft& ConfigurationDraft::empty() {
    static const ConfigurationDraft draft;
    return draft;
}

ConfigurationDraft ConfigurationDraft::of(const AppConfiguration& configuration) {
    ConfigurationDraft draft;
    draft.name = configuration.name();
    draft.icon = configuration.icon();
    const OutboundReference target = configuration.defaultTarget();
    if (auto id = target.entryID()) {
        draft.defaultMode = ProxyMode::proxy;
        draft.defaultProxyID = id;
    } else {
        draft.defaultMode = target.isDirect() ? ProxyMode::direct : ProxyMode::block;
    }
    return draft;
}

std::optional<ConfigurationDraft::Problem> ConfigurationDraft::problem() const {
    // The check trims a view of the name and leaves the draft as typed, so " Home " passes with
    // its blanks.
    if (optiontext::trimmed(name, optiontext::Blanks::spacesAndTabs).empty()) return Problem::emptyName;
    // A proxy id left over under direct or block is not a problem here.
    if (defaultMode == ProxyMode::proxy && !defaultProxyID) return Problem::proxyDefaultWithoutProxy;
    return std::nullopt;
}

} // namespace muvelo

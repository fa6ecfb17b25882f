#pragma once

// One row of the proxies page: a proxy server or a direct entry, and the page's search over them.

#include "app/entities/DirectEntryProfile.h"
#include "app/entities/ProxyServerProfile.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace muvelo {

struct ProxyPageEntry {
    std::variant<ProxyServerProfile, DirectEntryProfile> record;

    static ProxyPageEntry server(ProxyServerProfile proxy) { return {std::move(proxy)}; }
    static ProxyPageEntry direct(DirectEntryProfile entry) { return {std::move(entry)}; }

    // The record's.
    UUID id() const;
    std::string name() const;
    bool canReachPrivateNetwork() const;
    // Deleted in its context, or no longer held by one: nothing else of the record is read then.
    bool isDetached() const;
    const std::shared_ptr<platform::store::ModelObject>& object() const;

    // The server with this id, else the direct entry; none when neither exists. Throws the store's error.
    static std::optional<ProxyPageEntry> find(const UUID& id, platform::store::ModelContext& context);

    friend bool operator==(const ProxyPageEntry&, const ProxyPageEntry&) = default;
};

// The entries that the search text finds, in the order given. The text is trimmed of blanks and line
// breaks; an empty one finds every entry. A proxy is found by its name, its address text or its
// kind's display name, a direct entry by its name, each when it contains the text ignoring letter
// case and diacritics.
std::vector<ProxyPageEntry> filterProxyPageEntries(const std::vector<ProxyPageEntry>& entries, std::string_view searchText);

} // namespace muvelo

#pragma once

// Which name a flow's destination stands for: whether a host is one of the fake addresses handed to
// apps, the name behind it, and whether this flow may use it; and the names a destination is known by
// for filters and connection-log rows.

#include "extension/dns/FakeIPAllocator.h"
#include "platform/foundation/Date.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

class DestinationAttributionCache;

struct FakeDestinationName {
    // unowned: mapped, but held by none of the flow's keys and not confirmed by the flow's own name.
    // adopted: mapped to the flow's own name, and handed to the flow's keys just now.
    // systemHostname: mapped, but the system names the flow otherwise; `name` is the system's name.
    enum class Kind { notFake, unmapped, unowned, mapped, adopted, systemHostname };
    Kind kind = Kind::notFake;
    std::string name;  // with mapped, adopted and systemHostname
    // A name the flow may be sent under.
    bool isNamed() const { return kind == Kind::mapped || kind == Kind::adopted || kind == Kind::systemHostname; }
    friend bool operator==(const FakeDestinationName&, const FakeDestinationName&) = default;
};

struct FakeDestinationNamer {
    std::set<std::string> holderKeys;
    std::string bundleID;
    std::optional<std::string> flowHostname;
    FakeIPAllocator* allocator = nullptr;                // required
    DestinationAttributionCache* attribution = nullptr;  // required by names()

    FakeDestinationName name(std::string_view host, Date now) const;
    // The name of a named fake address; otherwise, for an IPv4 or IPv6 address, the unexpired names
    // DNS answers gave it for this app; nothing for a host name.
    std::vector<std::string> names(std::string_view host, Date now) const;
};

} // namespace muvelo

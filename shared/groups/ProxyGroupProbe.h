#pragma once

// What a member test goes through and how its times become milliseconds; the probe itself opens
// connections through the connector and lives with it in the extension.

#include "shared/groups/ProxyGroupTestResult.h"
#include "shared/model/DirectEntryDTO.h"
#include "shared/model/ProxyProfileDTO.h"

#include <chrono>
#include <cstdint>
#include <variant>

namespace muvelo::ProxyGroupProbe {

struct Direct {
    friend bool operator==(const Direct&, const Direct&) = default;
};
// Through a proxy (its front chain is resolved by the probe), leaving by a direct entry's interface,
// or straight over the default route.
using Way = std::variant<ProxyProfileDTO, DirectEntryDTO, Direct>;

// Whole milliseconds, halves rounded away from zero.
std::int64_t milliseconds(std::chrono::nanoseconds duration);

} // namespace muvelo::ProxyGroupProbe

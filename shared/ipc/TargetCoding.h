#pragma once

// A target coded under a mode key and an identifier key, as the routing and the default-rule payload
// write it. Include from .cpp files only.

#include "shared/json/Coding.h"
#include "shared/model/OutboundReference.h"

#include <string_view>

namespace muvelo {

// An entry gives "proxy" and its identifier; direct and block give their mode and no identifier.
void writeTarget(json::Writer& writer, const OutboundReference& target, std::string_view modeKey,
                 std::string_view idKey);
// The mode is required and read leniently ("reject" and unknown texts are block); proxy without an
// identifier is block.
OutboundReference readTarget(const json::Reader& reader, std::string_view modeKey, std::string_view idKey);

} // namespace muvelo

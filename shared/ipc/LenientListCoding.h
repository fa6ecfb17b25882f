#pragma once

// Reading the lenient lists as members of a record, so that a recorded reason names the entry's whole
// path. Include from .cpp files only.

#include "shared/ipc/LenientProxyList.h"
#include "shared/json/Coding.h"

#include <string_view>

namespace muvelo {

// A required member.
LenientProxyList readLenientProxyList(const json::Reader& reader, std::string_view key);
// Missing or null gives an empty list.
LenientGroupList readLenientGroupList(const json::Reader& reader, std::string_view key);

} // namespace muvelo

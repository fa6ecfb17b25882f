#pragma once

// A connection-log row kept in one run of bytes while it waits: in the connection log until the app
// reads it, and in a relay that may log its row again at its end (closed without an answer, refused
// by a layer) for the whole flow. The row's many strings and optionals cost several times its few
// present fields.

#include "shared/model/ConnectionLogDTO.h"

#include <string>
#include <string_view>

namespace muvelo {

std::string packConnectionRow(const ConnectionLogDTO& row);
// The row packConnectionRow was given.
ConnectionLogDTO unpackConnectionRow(std::string_view packed);

} // namespace muvelo

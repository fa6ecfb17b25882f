#pragma once

// A connection-log row kept in one run of bytes while its relay lasts: a relay that may log its row
// again at its end (closed without an answer, refused by a layer) holds it for the whole flow, and
// the row's many strings and optionals cost several times its few present fields.

#include "shared/model/ConnectionLogDTO.h"

#include <string>
#include <string_view>

namespace muvelo {

std::string packConnectionRow(const ConnectionLogDTO& row);
// The row packConnectionRow was given.
ConnectionLogDTO unpackConnectionRow(std::string_view packed);

} // namespace muvelo

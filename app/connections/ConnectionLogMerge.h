#pragma once

// Folds a fetched batch of log rows into the shown list: known rows are updated where they stand,
// new ones go on top (the last fetched first), and the list keeps at most `limit` rows.

#include "shared/model/ConnectionLogDTO.h"

#include <cstddef>
#include <vector>

namespace muvelo {

std::vector<ConnectionLogDTO> mergeConnectionLogs(const std::vector<ConnectionLogDTO>& incoming,
                                                  const std::vector<ConnectionLogDTO>& current, std::size_t limit);

} // namespace muvelo

#pragma once

// Opening the traffic statistics store at launch. Only damage recreates it: a file that is no database,
// a malformed one, or one written by a newer schema than this build's (statistics a newer build wrote
// cannot be read here, and nothing else depends on them). A busy, read-only, full or unreadable file is
// left in place and the statistics of this session are kept in memory.

#include "app/store/PersistenceStack.h"

namespace muvelo {

PersistenceStack::OpenedLogStore openTrafficStatisticsStore(const PersistenceStack::StoreLocation& location);

} // namespace muvelo

#pragma once

// Header-only; include as "tests/support/ActivityLogSupport.h". The app's tests that read what the
// activity logger recorded give it a fresh log in memory first.

#include "app/activity/ActivityLogger.h"
#include "app/store/PersistenceStack.h"

namespace muvelo::testsupport {

// `logger` over a new, empty activity-log store in memory.
inline void freshActivityLog(ActivityLogger& logger) {
    logger.configure(PersistenceStack::inMemoryContainer(LogMigrationPlan::plan()), {});
}

} // namespace muvelo::testsupport

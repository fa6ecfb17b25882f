#pragma once

// A clock that reads whichever main actor is installed at the moment of each reading, for objects made
// once for the whole process (throttles of shared services) that must follow a test's virtual time.

#include "platform/runtime/Clock.h"

namespace muvelo {

// The one forwarding clock; never destroyed.
platform::runtime::Clock& mainActorClock();

} // namespace muvelo

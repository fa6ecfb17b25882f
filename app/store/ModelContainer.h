#pragma once

// The app's stores are platform/store containers; the app names them as the persistence layer does.

#include "platform/store/ModelContainer.h"

namespace muvelo {

using ModelContainer = platform::store::ModelContainer;

} // namespace muvelo

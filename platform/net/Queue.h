#pragma once

#include "platform/runtime/SerialQueue.h"

namespace muvelo::platform::net {

// The serial queue a connection, listener or monitor delivers its handlers and completions to.
using Queue = runtime::SerialQueue;

}  // namespace muvelo::platform::net

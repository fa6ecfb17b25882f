#pragma once

#include <string>

#include "platform/net/Interface.h"

namespace muvelo::platform::net {

// Read from /sys/class/net/<name>.
InterfaceType interfaceTypeOf(const std::string& name);

}  // namespace muvelo::platform::net

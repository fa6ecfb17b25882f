#pragma once

// The start options of a tunnel start, as the platform hands them to the provider. The secrets of the
// proxies travel only here.

#include "platform/provider/PlistValue.h"

namespace muvelo {

using StartOptionValue = platform::provider::PlistValue;
using StartOptions = platform::provider::PlistDictionary;

} // namespace muvelo

#pragma once

// The proxy variables of a session's environment (http_proxy, https_proxy, all_proxy with a socks
// scheme; lower or upper case) in the system proxy settings' dictionary shape. Stands in where the
// app has not pushed desktop settings.

#include "platform/provider/PlistValue.h"

#include <functional>

namespace muvelo::platform::provider {

PlistDictionary proxiesFromEnvironment(const std::function<const char*(const char*)>& lookup);
// This process's environment.
PlistDictionary proxiesFromProcessEnvironment();

} // namespace muvelo::platform::provider

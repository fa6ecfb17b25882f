#pragma once

#include <functional>

namespace muvelo::platform::tls {

// Runs a verify hook on the shared concurrent executor (the "com.ravik.Muvelo.tls-verify" queue).
void postVerification(std::function<void()> work);

}  // namespace muvelo::platform::tls

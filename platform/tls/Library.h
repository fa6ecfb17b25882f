#pragma once

namespace muvelo::platform::tls {

// Initialises OpenSSL once. Called before the shared executor starts, so that OpenSSL's exit-time
// cleanup runs after the executor's threads have ended and released their per-thread state.
void initializeLibrary();

}  // namespace muvelo::platform::tls

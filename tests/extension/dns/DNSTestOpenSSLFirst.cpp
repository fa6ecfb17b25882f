#include "platform/tls/Library.h"

// OpenSSL frees its per-thread state when a thread ends unless its own exit-time cleanup has run
// first; initialising it before the shared executor starts orders the two.
static const bool dnsTestsOpenSSLFirst = (muvelo::platform::tls::initializeLibrary(), true);

#include "platform/tls/Library.h"

// OpenSSL keeps an error queue and random generators per thread and frees them when a thread ends,
// unless its own exit-time cleanup has already run. Initialising it before the shared executor
// starts puts that cleanup after the executor's threads have been joined.
static const bool openSSLFirst = (muvelo::platform::tls::initializeLibrary(), true);

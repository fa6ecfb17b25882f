#include "platform/tls/Library.h"

// OpenSSL's per-thread state is freed by its exit-time cleanup; initialising it before the shared
// executor starts puts that cleanup after the executor's threads have been joined.
static const bool connectorOpenSSLFirst = (muvelo::platform::tls::initializeLibrary(), true);

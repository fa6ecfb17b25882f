#include "platform/tls/Library.h"

// The provider's sessions open sockets from executor threads: OpenSSL must be set up before the
// executor starts, so that its exit-time cleanup runs after the executor's threads are gone.
static const bool providerTestsOpenSSLFirst = (muvelo::platform::tls::initializeLibrary(), true);

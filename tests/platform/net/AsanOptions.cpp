#include "platform/tls/Library.h"

// asio picks its allocator (aligned_alloc or operator new) by whether a standard header came before
// its first include, so translation units of the program differ; the mismatch is harmless with glibc.
// Remove once every target defines the same choice.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }

// OpenSSL keeps an error queue and random generators per thread and frees them when a thread ends,
// unless its own exit-time cleanup has already run. Initialising it before the shared executor
// starts puts that cleanup after the executor's threads have been joined.
static const bool openSSLFirst = (muvelo::platform::tls::initializeLibrary(), true);

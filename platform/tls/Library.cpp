#include "platform/tls/Library.h"

#include <openssl/ssl.h>

namespace muvelo::platform::tls {

void initializeLibrary() {
    static const bool done = OPENSSL_init_ssl(0, nullptr) == 1;
    (void)done;
}

}  // namespace muvelo::platform::tls

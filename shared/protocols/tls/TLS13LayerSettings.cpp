#include "shared/protocols/tls/TLS13LayerSettings.h"

namespace muvelo {

platform::crypto::MLKEM768::PrivateKey defaultKEMKeyMaker() { return platform::crypto::MLKEM768::PrivateKey::generate(); }

} // namespace muvelo

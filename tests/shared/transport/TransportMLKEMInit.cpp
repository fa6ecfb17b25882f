#include "platform/crypto/MLKEM768.h"
#include "shared/protocols/crypto/PortableMLKEM768.h"

// The programs register the portable ML-KEM-768 at startup; the layers' hellos need it here too.
static const bool transportMLKEMRegistered = (muvelo::platform::crypto::registerMLKEM768(muvelo::portableMLKEM768()), true);

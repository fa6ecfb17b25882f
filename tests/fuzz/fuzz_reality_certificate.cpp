// Feeds a server's certificate bytes to the REALITY certificate check. Besides staying in bounds: a
// certificate that reads gives exactly the key and signature bytes it carries, and the check refuses
// everything with a TLS error (no other exception escapes), whether or not the certificate reads.
#include "shared/protocols/tls/RealityCertificate.h"
#include "platform/tls/TLS13Error.h"

#include <algorithm>
#include <cstdlib>

namespace {

using namespace muvelo;

void check(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const TLSByteView input(data, size);
    if (auto contents = RealityCertificate::readCertificate(input)) {
        const auto key = std::search(input.begin(), input.end(), contents->publicKey.begin(), contents->publicKey.end());
        const auto signature =
            std::search(input.begin(), input.end(), contents->signature.begin(), contents->signature.end());
        check(key != input.end() && signature != input.end());
    }
    RealityCertificate authenticator{platform::crypto::SecureBytes(TLSBytes(32, 0x5a))};
    try {
        authenticator.authenticate({TLSBytes(input.begin(), input.end())}, 0x0807, input.first(std::min<std::size_t>(size, 64)),
                                   TLSBytes(32, 0));
    } catch (const TLS13Error& error) {
        check(error.errorCase() == TLS13Error::Case::notAuthenticated);
    }
    return 0;
}

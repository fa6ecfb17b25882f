#pragma once

#include <memory>
#include <vector>

#include "platform/foundation/Bytes.h"

namespace muvelo::platform::tls {

// A client identity for TLS: private key, leaf certificate and the rest of the chain.
class Identity {
public:
    // privateKey: DER (PKCS#8, PKCS#1 RSA or SEC1 EC); chain: DER certificates, leaf first.
    // None when the key is not P-256, P-384 or RSA, a certificate does not parse, the chain is empty
    // or the leaf does not belong to the key.
    static std::shared_ptr<const Identity> make(const Bytes& privateKey, const std::vector<Bytes>& chain);

    ~Identity();
    const std::vector<Bytes>& certificateChain() const { return chain_; }

    struct Native;
    const Native& native() const { return *native_; }

private:
    Identity() = default;
    std::vector<Bytes> chain_;
    std::unique_ptr<Native> native_;
};

}  // namespace muvelo::platform::tls

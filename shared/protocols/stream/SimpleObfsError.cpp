#include "shared/protocols/stream/SimpleObfsError.h"

namespace muvelo {

SimpleObfsError::SimpleObfsError(Case errorCase, std::string description, std::string text)
    : Error("simple-obfs: " + description), case_(errorCase), text_(std::move(text)) {}

SimpleObfsError SimpleObfsError::malformedResponse(std::string text) {
    return SimpleObfsError(Case::malformedResponse, "the server's answer to the obfuscation did not read: " + text,
                           text);
}

SimpleObfsError SimpleObfsError::withShadowTLS() {
    return SimpleObfsError(Case::withShadowTLS, "a Shadowsocks proxy cannot carry simple-obfs and ShadowTLS together",
                           {});
}

SimpleObfsError SimpleObfsError::hostNotUsable(std::string reason) {
    return SimpleObfsError(Case::hostNotUsable, "the obfuscation host cannot be used: " + reason, reason);
}

} // namespace muvelo

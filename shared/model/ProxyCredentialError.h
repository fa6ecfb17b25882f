#pragma once

// The error of a proxy whose stored password could not be read: such a proxy is never dialled.

#include "platform/foundation/Error.h"

namespace muvelo {

class ProxyCredentialError : public Error {
public:
    enum class Case { storedPasswordUnreadable };

    static ProxyCredentialError storedPasswordUnreadable() { return ProxyCredentialError(); }

    Case errorCase() const noexcept { return Case::storedPasswordUnreadable; }

    friend bool operator==(const ProxyCredentialError&, const ProxyCredentialError&) { return true; }

private:
    // The system's secret store here is the desktop's, not the Keychain.
    ProxyCredentialError() : Error("The proxy's password could not be read from the secret store") {}
};

} // namespace muvelo

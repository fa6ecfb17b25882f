#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Bytes.h"

namespace muvelo::platform::tls {

// The peer's certificate chain with the policy and anchors to evaluate it against. Never fetches
// anything from the network (no CRL, OCSP or AIA).
class Trust {
public:
    // DER certificates, leaf first; may be empty.
    explicit Trust(std::vector<Bytes> chain);
    ~Trust();
    Trust(Trust&&) noexcept;
    Trust& operator=(Trust&&) noexcept;

    const std::vector<Bytes>& certificates() const { return chain_; }

    // SSL server policy for the name (a host name, or an IP literal checked as an address); none
    // checks the chain only.
    void setSSLServerPolicy(std::optional<std::string> name);
    // Extra anchors; with anchorsOnly exactly these certificates are trusted (an intermediate can be
    // the sole anchor), otherwise they add to the system trust store.
    void setAnchorCertificates(std::vector<Bytes> anchors);
    void setAnchorCertificatesOnly(bool only);
    // Evaluation time (seconds since the Unix epoch); the current time when not set.
    void setVerifyTime(std::optional<std::time_t> time);

    // None when trusted, else the failure code (see trustCodeForVerifyError).
    std::optional<int32_t> evaluate() const;
    // The same evaluation giving the X509_V_ERR_* value of the failure (for a TLS status).
    std::optional<int> evaluateVerifyError() const;

private:
    std::vector<Bytes> chain_;
    std::optional<std::string> policyName_;
    bool hasPolicy_ = false;
    std::vector<Bytes> anchors_;
    bool anchorsOnly_ = false;
    std::optional<std::time_t> verifyTime_;
};

}  // namespace muvelo::platform::tls

#pragma once

// The failures of REALITY. Only the composers' refusal of a transport exists so far; the REALITY
// handshake on the own TLS 1.3 client adds the cases of the handshake.

#include "platform/foundation/Error.h"

#include <string>

namespace muvelo {

class RealityError : public Error {
public:
    enum class Case { transportUnsupported };

    // REALITY must own the TLS handshake on the bare connection; `transport` is the stream transport's
    // JSON name.
    static RealityError transportUnsupported(std::string transport);

    Case errorCase() const noexcept { return case_; }
    const std::string& text() const noexcept { return text_; }
    friend bool operator==(const RealityError& a, const RealityError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_;
    }

private:
    RealityError(Case errorCase, std::string description, std::string text);
    Case case_;
    std::string text_;
};

} // namespace muvelo

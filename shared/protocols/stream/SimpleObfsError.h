#pragma once

// The failures of simple-obfs.

#include "platform/foundation/Error.h"

#include <cstddef>
#include <string>

namespace muvelo {

class SimpleObfsError : public Error {
public:
    enum class Case { malformedResponse, withShadowTLS, hostNotUsable };

    static SimpleObfsError malformedResponse(std::string text);
    static SimpleObfsError withShadowTLS();
    // The configured host cannot be written: longer than the tls form's length fields can carry,
    // or with a line break that would end the http form's header line.
    static SimpleObfsError hostNotUsable(std::string reason);

    Case errorCase() const noexcept { return case_; }
    const std::string& text() const noexcept { return text_; }
    friend bool operator==(const SimpleObfsError& a, const SimpleObfsError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_;
    }

private:
    SimpleObfsError(Case errorCase, std::string description, std::string text);
    Case case_;
    std::string text_;
};

} // namespace muvelo

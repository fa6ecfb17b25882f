#pragma once

// The failures of the HTTP header camouflage transport.

#include "platform/foundation/Error.h"

#include <cstdint>
#include <string>

namespace muvelo {

class HTTPHeaderError : public Error {
public:
    enum class Case { refused, malformedResponse };

    static HTTPHeaderError refused(int64_t status, std::string reason);
    static HTTPHeaderError malformedResponse(std::string detail);

    Case errorCase() const noexcept { return case_; }
    int64_t status() const noexcept { return status_; }
    // The reason of refused, the detail of malformedResponse.
    const std::string& text() const noexcept { return text_; }

    friend bool operator==(const HTTPHeaderError& a, const HTTPHeaderError& b) {
        return a.case_ == b.case_ && a.status_ == b.status_ && a.text_ == b.text_;
    }

private:
    HTTPHeaderError(Case errorCase, std::string description, int64_t status, std::string text);
    Case case_;
    int64_t status_;
    std::string text_;
};

} // namespace muvelo

#pragma once

// The failures of the Vision flow. Only the composers' refusal exists so far; the Vision layer adds the
// cases of its blocks and of direct copy.

#include "platform/foundation/Error.h"

namespace muvelo {

class VisionError : public Error {
public:
    enum class Case { ownTLSRequired };

    // Vision must see the inner TLS records, so it needs REALITY or the program's own TLS over TCP.
    static VisionError ownTLSRequired();

    Case errorCase() const noexcept { return case_; }
    friend bool operator==(const VisionError& a, const VisionError& b) { return a.case_ == b.case_; }

private:
    VisionError(Case errorCase, const char* text);
    Case case_;
};

} // namespace muvelo

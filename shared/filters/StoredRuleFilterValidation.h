#pragma once

// Whether a stored rule's Target Hosts and Target Ports would compile in the extension's rule store,
// checked where the rule is read for sending, with the same compilers.

#include "shared/filters/FilterLanguage.h"

#include <optional>
#include <string_view>

namespace muvelo {

struct StoredRuleFilterValidation {
    struct Failure {
        // The compiler's own complaint; none when it failed some other way.
        std::optional<HostPortMatcherError> parserError;
    };
    struct Outcome {
        // None: valid.
        std::optional<Failure> invalid;
        bool isValid() const { return !invalid; }
    };

    static Outcome validate(std::optional<std::string_view> targetHosts, std::optional<std::string_view> targetPorts);
};

} // namespace muvelo

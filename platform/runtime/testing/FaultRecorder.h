#pragma once

#include "platform/runtime/RuntimeFault.h"

#include <cstddef>
#include <string>
#include <vector>

namespace muvelo::platform::runtime::testing {

// Captures the runtime's fault lines (a continuation resumed twice or leaked) while it lives, in
// place of the installed reporter; restores that reporter afterwards. One at a time per process.
class FaultRecorder {
public:
    FaultRecorder();
    ~FaultRecorder();
    FaultRecorder(const FaultRecorder&) = delete;
    FaultRecorder& operator=(const FaultRecorder&) = delete;

    std::vector<std::string> lines() const;
    std::size_t count() const;

private:
    FaultReporter previous_;
};

} // namespace muvelo::platform::runtime::testing

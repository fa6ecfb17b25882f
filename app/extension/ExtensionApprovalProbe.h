#pragma once

// The one way the app asks the system for its records of the extension: a properties request turned
// into one awaitable call with a time limit.

#include "app/extension/ExtensionPlatform.h"
#include "app/extension/ExtensionRecords.h"
#include "app/extension/ExtensionRecordsWatch.h"
#include "platform/runtime/Awaitable.h"
#include "platform/runtime/Clock.h"

#include <optional>
#include <string>

namespace muvelo {

class ExtensionApprovalProbe {
public:
    // None when the gate did not give the probe its turn, when the system answered with a failure or a
    // finish without properties, or when `timeout` passed first. Never throws. Main actor.
    static asio::awaitable<std::optional<ExtensionSystemReport>> report(ExtensionPlatform& platform,
                                                                        ExtensionQueryGate& gate,
                                                                        std::string_view identifier,
                                                                        platform::runtime::Seconds timeout);
};

} // namespace muvelo

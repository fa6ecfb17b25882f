#pragma once

// The redaction the crash records' exception reasons get: the proxies and subscription nodes stored
// now, as the diagnostics report redacts them, so that a reason naming a server, a user or a password
// never reaches a record in clear.

#include "app/diagnostics/Redaction.h"
#include "app/health/CrashContext.h"

#include <functional>
#include <memory>
#include <vector>

namespace muvelo {

class StoredProxyReasonRedaction final : public CrashContext::RedactionSource {
public:
    // `storedProxies` gives the inputs stored now (none without an open store).
    explicit StoredProxyReasonRedaction(std::function<std::vector<ProxyRedactionInput>()> storedProxies)
        : storedProxies_(std::move(storedProxies)) {}

    // None when no proxy is stored: nothing to take out.
    std::shared_ptr<const ObjCExceptionRecorder::ReasonRedactor> currentRedactor() override;

private:
    std::function<std::vector<ProxyRedactionInput>()> storedProxies_;
};

} // namespace muvelo

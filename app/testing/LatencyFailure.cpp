#include "app/testing/LatencyFailure.h"

#include "shared/ipc/IPCError.h"
#include "shared/ipc/ReadableErrorText.h"

namespace muvelo {

LatencyFailure LatencyFailure::forExtensionTestError(const std::exception& error) {
    LatencyFailure failure;
    if (const auto* ipc = dynamic_cast<const IPCError*>(&error)) {
        const auto kind = ipc->errorCase();
        if (kind == IPCError::Case::notConnected || kind == IPCError::Case::extensionNotRunning ||
            (kind == IPCError::Case::extensionError && ipc->code() == 409)) {
            failure.reason = Reason::proxyNotRunning;
            return failure;
        }
    }
    failure.reason = Reason::other;
    failure.technicalDetail = readableErrorText(error);
    return failure;
}

} // namespace muvelo

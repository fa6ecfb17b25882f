/*
 * Passes each piece of verification work to the shared runtime executor's async call.
 */
#include "platform/tls/detail/VerifyExecutor.h"

#include "platform/runtime/Executor.h"

namespace muvelo::platform::tls {

void postVerification(std::function<void()> work) { runtime::Executor::shared().async(std::move(work)); }

}  // namespace muvelo::platform::tls

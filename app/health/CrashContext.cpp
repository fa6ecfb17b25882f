#include "app/health/CrashContext.h"

namespace muvelo {

CrashContext& CrashContext::shared() {
    static CrashContext* context = new CrashContext();
    return *context;
}

} // namespace muvelo

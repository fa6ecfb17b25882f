#include "platform/provider/FlowMetaData.h"

namespace muvelo::platform::provider {

FlowMetaData FlowMetaData::ofProcess(system::ProcessID pid, const system::IdentitySource& identity,
                                     const system::ProcessTable& table) {
    FlowMetaData meta;
    meta.sourceAppAuditToken = table.auditToken(pid);
    if (meta.sourceAppAuditToken) {
        meta.sourceAppSigningIdentifier = identity.signingIdentifier(pid).value_or("");
    }
    return meta;
}

} // namespace muvelo::platform::provider

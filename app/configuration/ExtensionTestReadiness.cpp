/*
 * Sorts the extension's status into three answers, asking first whether it runs, so a stopped
 * extension is not called outdated; a null client counts as not running.
 */
#include "app/configuration/ExtensionTestReadiness.h"

namespace muvelo {

ExtensionTestReadiness extensionTestReadiness(const ExtensionPushClient::Status& status) {
    if (!status.running) return ExtensionTestReadiness::notRunning;
    return status.acceptsPushes() ? ExtensionTestReadiness::ready : ExtensionTestReadiness::outdated;
}

ExtensionTestReadiness currentExtensionTestReadiness(const ExtensionPushClient* client) {
    return client ? extensionTestReadiness(client->status()) : ExtensionTestReadiness::notRunning;
}

} // namespace muvelo

#pragma once

// Whether a proxy test may be asked of the extension now: ready only while it takes pushes; a running
// extension of an unknown or older version is outdated; every other state is not running.

#include "app/configuration/ExtensionPushClient.h"

namespace muvelo {

enum class ExtensionTestReadiness { ready, notRunning, outdated };

ExtensionTestReadiness extensionTestReadiness(const ExtensionPushClient::Status& status);
// The push client's; not running without one.
ExtensionTestReadiness currentExtensionTestReadiness(const ExtensionPushClient* client);

} // namespace muvelo

#pragma once

// The process-wide pool of SSH connections, made on first use and never freed. Until the SSH client
// exists, every opening fails with the connector's error that this build cannot open SSH proxies.

#include "extension/connector/SSHSessionPool.h"
#include "shared/protocols/ssh/SSHConnection.h"

namespace muvelo {

SSHSessionPool<SSHConnection>& sharedSSHSessionPool();

} // namespace muvelo

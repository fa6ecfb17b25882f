#pragma once

// One SSH connection as its pool and its channels share it: every field below is read and written under
// `lock`. Least version: the transport, key exchange, authentication and channels come with the SSH
// client, which implements `close`.

#include "shared/options/SSHOptions.h"

#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace muvelo {

class SSHConnection {
public:
    using Options = SSHOptions;

    virtual ~SSHConnection() = default;

    // Asynchronously on the connection's own queue, once: says goodbye to the server while it still can,
    // ends the connection ("closed by Muvelo") and its channels, then runs the end handlers.
    virtual void close() = 0;

    // The options' part of a pool key: connections whose options differ are never shared.
    static std::string fingerprint(const SSHOptions& options) { return options.sha256Digest(); }
    // The server refused the credentials (rejected, or none it takes).
    static bool isCredentialRefusal(const std::exception_ptr& error);
    static std::exception_ptr closedError(std::string text);

    std::mutex lock;
    int channelsInUse = 0;
    bool acceptsChannels = true;
    bool shortOfChannels = false;
    bool closedUnderLock = false;
    std::vector<std::function<void()>> endHandlers;  // run once, outside the lock, when it ends
};

} // namespace muvelo

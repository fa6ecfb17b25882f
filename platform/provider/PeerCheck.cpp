#include "platform/provider/PeerCheck.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace muvelo::platform::provider {

std::optional<std::string> peerRefusal(const PeerCredentials& peer, const PeerPolicy& policy) {
    if (peer.uid != policy.ownerUID && peer.uid != 0) {
        return "uid " + std::to_string(peer.uid) + " is not the owner (" + std::to_string(policy.ownerUID) + ")";
    }
    if (!policy.requiredExecutable) {
        return std::nullopt;
    }
    struct stat required {};
    if (::stat(policy.requiredExecutable->c_str(), &required) != 0 || !S_ISREG(required.st_mode)) {
        return "the installed program " + *policy.requiredExecutable + " is missing";
    }
    if (policy.requireRootOwnedExecutable && (required.st_uid != 0 || (required.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        return "the installed program " + *policy.requiredExecutable + " is not root-owned and protected";
    }
    struct stat actual {};
    const std::string exe = policy.procRoot + "/" + std::to_string(peer.pid) + "/exe";
    if (peer.pid <= 0 || ::stat(exe.c_str(), &actual) != 0) {
        return "pid " + std::to_string(peer.pid) + " cannot be read";
    }
    if (actual.st_dev != required.st_dev || actual.st_ino != required.st_ino) {
        return "pid " + std::to_string(peer.pid) + " is not the installed program";
    }
    return std::nullopt;
}

std::optional<PeerCredentials> peerCredentials(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return std::nullopt;
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

std::optional<std::string> hostRefusal(int socket) {
    const auto server = peerCredentials(socket);
    if (!server) return std::string("the server's credentials cannot be read");
    if (server->uid != ::getuid() && server->uid != 0) {
        return "the server runs as uid " + std::to_string(server->uid) + ", neither this user (" +
               std::to_string(::getuid()) + ") nor root";
    }
    return std::nullopt;
}

} // namespace muvelo::platform::provider

#pragma once

// The local proxy's port at start. Several users' MuveloCore run side by side on one computer, but
// only one of them can listen on the default port: the others move to a port of their own user,
// the same at every start, and say so. A port given in the settings is kept to; when it is in use
// the start fails naming a free one to set.

#include <cstdint>
#include <string>
#include <vector>

namespace muvelo::platform::host {

struct LocalProxyPortChoice {
    std::uint16_t port = 0;
    // A line to log when the port is not the one asked for.
    std::string notice;
    // Set when no port can be taken: why, and which port to set.
    std::string refusal;
};

// The port of the user's own for when the default is in use: below the kernel's ephemeral range and
// never the default.
std::uint16_t userLocalProxyPort(std::uint32_t uid);

// Whether a listener of another socket keeps `port` on any of the addresses (texts that are not
// addresses are left to the listener's own start).
bool localProxyPortInUse(const std::vector<std::string>& addresses, std::uint16_t port);

// `configured` is the settings' port (the default when `setInFile` is false); `settingsPath` is
// named in the texts as where to set it.
LocalProxyPortChoice chooseLocalProxyPort(const std::vector<std::string>& addresses, std::uint16_t configured,
                                          bool setInFile, std::uint32_t uid, const std::string& settingsPath);

} // namespace muvelo::platform::host

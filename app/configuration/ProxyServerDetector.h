#pragma once

// The programs on this computer that serve the configured proxies: for every port of a proxy endpoint
// served here, the executable of the process that listens on it, found through the kernel's socket and
// process tables. A listener of another user (root, say) cannot be seen; the extension learns those
// from socket ownership.

#include "platform/runtime/Awaitable.h"
#include "shared/model/ProxyProfileDTO.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct ProxyServerDetector {
    // How long one port's look-up may take in the background detection.
    static constexpr double backgroundTimeLimit = 5;

    // `detect` on the concurrent executor `background`, away from the main actor; resumes on the caller's.
    static asio::awaitable<std::vector<std::string>> detectInBackground(std::vector<ProxyProfileDTO> proxies,
                                                                        asio::any_io_executor background);
    // Slow: one look-up per served port, each bounded by `timeout` seconds. One path per port whose
    // listener was found, in the order the ports were scanned. Never fails.
    static std::vector<std::string> detect(const std::vector<ProxyProfileDTO>& proxies, double timeout);
    // The executable of the first listener on the TCP port that has one.
    static std::optional<std::string> listenerPath(std::uint16_t port, double timeout);
};

} // namespace muvelo

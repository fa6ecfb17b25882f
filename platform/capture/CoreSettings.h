#pragma once

// The host's own settings file: marks, queue numbers, routing table, cgroup path and the local proxy's
// listen addresses, as `key = value` lines ("#" starts a comment line). A value that is not
// understood keeps its default and is reported; so is an unknown or repeated key.

#include "platform/provider/HostPaths.h"
#include "platform/capture/TransparentRules.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo::platform::capture {

// Below the kernel's ephemeral range (32768-60999 by default), where an outgoing connection could hold
// the port and keep the listener from starting.
inline constexpr std::uint16_t defaultLocalProxyPort = 24180;

struct CoreSettings {
    TransparentCaptureConfig capture;
    // The local proxy listens only on loopback addresses: it asks no credentials.
    std::vector<std::string> localAddresses{"127.0.0.1", "::1"};
    std::uint16_t localPort = defaultLocalProxyPort;
    // local_port was given: the host keeps to it, where it may otherwise move off a default in use.
    bool localPortSet = false;
    // probe_targets: where MuveloCore probes its own connections (address:port, "[v6]:port"); none
    // given: its public defaults.
    struct ProbeTarget {
        std::string host;
        std::uint16_t port = 0;
        friend bool operator==(const ProbeTarget&, const ProbeTarget&) = default;
    };
    std::vector<ProbeTarget> probeTargets;
};

struct CoreSettingsReading {
    CoreSettings settings;
    // One text per problem, naming where it is ("core.conf line 3: ...").
    std::vector<std::string> problems;
};

// Larger files are not read at all (the defaults apply).
inline constexpr std::size_t coreSettingsSizeLimit = 64 * 1024;

CoreSettingsReading parseCoreSettings(std::string_view text, std::string_view origin);
// A missing file gives the defaults without a problem.
CoreSettingsReading readCoreSettings(const std::string& path);

// System mode: /etc/muvelo/core.conf; user mode: $XDG_CONFIG_HOME/muvelo/core.conf (~/.config when unset).
std::string coreSettingsPath(provider::HostMode mode);

} // namespace muvelo::platform::capture

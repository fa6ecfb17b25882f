#pragma once

// The D-Bus connection chores that each of this computer's bus listeners shares: opening a
// connection (the standard bus, or a given address as tests give) and serving it on a thread of
// its own until it fails or is told to stop.

#include <cstdint>
#include <optional>
#include <string>

struct sd_bus;

namespace muvelo::platform::system {

enum class StandardBus { system, session };

// A started client connection to `address`, or to `standard` when none is given, whose method
// calls time out after `callTimeoutMicroseconds`; null when it cannot be made.
sd_bus* openBusConnection(const std::optional<std::string>& address, StandardBus standard,
                          std::uint64_t callTimeoutMicroseconds);

// Dispatches what arrives on `bus` (its signal handlers run here) until the connection fails or
// `stopFd` becomes readable.
void serveBusUntilStopped(sd_bus* bus, int stopFd);

} // namespace muvelo::platform::system

#pragma once

// Which processes hold a TCP connection that is still connecting to a destination, or, where the
// flow names its app's own end of the connection, the socket at that end: found by walking every
// other process's descriptors within a time budget.

#include "platform/system/ProcessInfo.h"
#include "platform/system/SocketTable.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

struct ConnectionHolder {
    using ProcessID = platform::system::ProcessID;

    static constexpr std::uint64_t budgetNanoseconds = 100'000'000;
    static constexpr std::size_t descriptorLimit = 4096;

    struct Destination {
        // IPv6, or IPv4 in its IPv4-mapped form.
        std::array<std::uint8_t, 16> address{};
        std::uint16_t port = 0; // host order

        // A numeric host (a zone after "%" is dropped); none for a host name.
        static std::optional<Destination> parse(std::string_view host, std::uint16_t port);
        friend bool operator==(const Destination&, const Destination&) = default;
    };
    struct DestinationHash {
        std::size_t operator()(const Destination& destination) const noexcept;
    };

    struct ScanOutcome {
        enum class Kind { found, inconclusive, none };
        Kind kind = Kind::none;
        std::vector<ProcessID> pids; // found: ascending
        std::string reason;          // inconclusive
        friend bool operator==(const ScanOutcome&, const ScanOutcome&) = default;
    };

    // What a scan reads; the clock gives monotonic nanoseconds and is read only between processes.
    struct Sources {
        const platform::system::ProcessTable* table = &platform::system::ProcessTable::system();
        std::function<platform::system::SocketTable()> sockets;
        std::function<std::uint64_t()> uptimeNanoseconds;
    };
    static Sources systemSources();

    // Every process id in the order the system lists them; none when the list cannot be read.
    static std::optional<std::vector<ProcessID>> processIDs(const Sources& sources);
    // `appEnd` (the app socket's own address and port) given: the processes holding that socket,
    // connecting or connected. Here a flow reaches the extension once its connection stands (the
    // capture's listener answered it; the local proxy's client connected to it), so another process's
    // connection still connecting to the same destination is someone else's.
    static ScanOutcome findHolders(ProcessID ownPID, const Destination& destination, const Sources& sources,
                                   const std::optional<Destination>& appEnd = std::nullopt);
};

} // namespace muvelo

#pragma once

// What the provider looks at before it declines a UDP flow no rule takes: the sending process's UDP
// socket on the flow's local port (connected, near a wake; or an unconnected IPv6 socket whose
// datagrams the kernel takes to IPv4), and the census of the flows it declined.

#include "platform/provider/AppProxyFlow.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace muvelo {

class SenderIdentity;

// What a search of the sender's descriptors found near a wake: a UDP socket connected from the
// flow's local port, none in the whole table, no match among the first part of a longer table, or
// no table to read (no process id, an unreadable table, a token under 24 bytes).
enum class ConnectedSocketFinding { owns, none, cutShort, unreadable };

// Declined UDP flows since the extension started, per source; nothing resets it.
class UDPDeclineCensus {
public:
    static constexpr std::int64_t reportEvery = 100;
    static constexpr std::size_t sourcesListed = 5;

    // Counts one declined flow under its source ("unsigned" when none); every 100th in all gives
    // the report of the most frequent sources.
    std::optional<std::string> record(std::optional<std::string_view> source);
    // Forgets every count (the tunnel stopped).
    void removeAll();

private:
    std::string reportLocked() const;

    mutable std::mutex lock_;
    std::map<std::string, std::int64_t, std::less<>> counts_;
    std::int64_t total_ = 0;
};

class UDPSenderSocketChecks {
public:
    using Token = std::span<const std::uint8_t>;
    using UDPFlowPtr = std::shared_ptr<platform::provider::AppProxyUDPFlow>;

    struct Sources {
        const SenderIdentity* identity = nullptr;
        // The executable of the token's process, naming an unsigned sender in the lines.
        std::function<std::optional<std::string>(Token token)> executablePath;
        // Nanoseconds of the uptime clock, to tell how long a search took.
        std::function<std::uint64_t()> uptimeNanoseconds;
        // The provider's throttle of frequent lines; none: every line is written.
        std::function<bool(std::string_view key)> shouldLogNoisy;
    };

    explicit UDPSenderSocketChecks(Sources sources);

    // Whether the sender holds a UDP socket bound to the flow's local port and connected (to the
    // initial destination's port when that parses).
    ConnectedSocketFinding checkConnectedSocketNearWake(const UDPFlowPtr& flow, Token token, std::string_view signing,
                                                        const std::optional<platform::provider::HostEndpoint>& initial) const;
    // True when the sender's socket on the flow's local port is an unconnected IPv6 one whose
    // datagrams go out over IPv4: declining its flow would lose them.
    bool findUDPSocketOwner(const UDPFlowPtr& flow, Token token, std::string_view signing) const;

    // A port text read as a whole 16-bit number; none otherwise.
    static std::optional<std::uint16_t> port16(std::string_view text);

private:
    std::string senderName(Token token, std::string_view signing) const;
    bool letThrough(const std::string& key) const;
    std::uint64_t uptime() const;

    Sources sources_;
};

} // namespace muvelo

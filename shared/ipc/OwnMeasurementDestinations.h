#pragma once

// The destinations of the app's own measurements (latency tests, reachability probes, connectivity
// checks, subscription downloads), which the extension never routes.

#include "shared/options/HopPortSet.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

// Lower-cased; "[...]" unwrapped; one trailing dot removed. No trimming, no zone handling.
std::string normalizedHostForMatching(std::string_view host);
// 80 for "http", 443 for "https" (any case); none otherwise.
std::optional<std::int64_t> defaultPortForScheme(std::optional<std::string_view> scheme);

enum class OwnMeasurementMatch { none, measurement, measurementViaFakeAddress };

// Who opened a flow, as far as own measurements go: the process runs our installed app binary (its
// executable is the installed file by device and inode), or anything else. A signing identifier a
// process declares for itself never makes it the app.
enum class MeasurementFlowSource { installedApp, other };

struct OwnMeasurementDestinations {
    struct Endpoint {
        std::string host;
        std::int64_t port = 0;

        friend bool operator==(const Endpoint&, const Endpoint&) = default;
        friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
    };

    std::set<Endpoint> endpoints;
    std::set<std::string> names;
    std::map<std::string, HopPortSet> hopPorts;

    // The resolvers and the connectivity check the app itself contacts.
    static const std::vector<Endpoint>& builtIn();
    static const char* captivePortalCheckURL();

    // The heartbeat's probe of the captured path. Where programs' connections are captured, the app's
    // own flows are handed back, its connections to the probe targets among them, so a probe of those
    // would never pass the capture. It dials these instead (the same two public resolvers' other
    // addresses), which the extension takes from the installed app alone and carries itself.
    static const std::vector<Endpoint>& capturedPathProbes();
    // The captured-path probe that stands in for a probe target; none for a target without one.
    static std::optional<Endpoint> capturedPathProbeFor(std::string_view host, std::int64_t port);
    // A flow of the installed app to one of those: its probe. Judged by the destination address the
    // flow really goes to, never by a name it states.
    static bool isCapturedPathProbe(MeasurementFlowSource source, std::optional<std::string_view> destinationHost,
                                    std::optional<std::int64_t> destinationPort);

    OwnMeasurementDestinations() = default;
    OwnMeasurementDestinations(const std::vector<Endpoint>& proxyEndpoints,
                               const std::vector<std::pair<std::string, HopPortSet>>& hopPorts,
                               const std::vector<Endpoint>& subscriptionEndpoints);

    OwnMeasurementMatch tcpMatch(MeasurementFlowSource source, std::optional<std::string_view> remoteHostName,
                                 std::optional<std::string_view> destinationHost,
                                 std::optional<std::int64_t> destinationPort) const;
    bool matchesUDPFlow(MeasurementFlowSource source, std::optional<std::string_view> remoteHostName,
                        std::optional<std::string_view> destinationHost,
                        std::optional<std::int64_t> destinationPort) const;

    friend bool operator==(const OwnMeasurementDestinations&, const OwnMeasurementDestinations&) = default;
};

void to_json(nlohmann::json& json, const OwnMeasurementDestinations::Endpoint& value);
void from_json(const nlohmann::json& json, OwnMeasurementDestinations::Endpoint& value);

} // namespace muvelo

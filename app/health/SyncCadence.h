#pragma once

// How often the app polls the running extension: rule match statistics and extension events. An
// absent interval means that poller is off.

#include <optional>
#include <string>

namespace muvelo {

struct SyncCadence {
    std::optional<double> statsInterval;
    std::optional<double> eventsInterval;

    // "off" when absent, else the whole seconds (truncated) and "s", as in "10s".
    static std::string label(std::optional<double> interval);

    friend bool operator==(const SyncCadence&, const SyncCadence&) = default;
};

// A periodic poller of the extension that the tunnel sync coordinator paces. Main actor.
class CadencedPoller {
public:
    virtual ~CadencedPoller() = default;
    virtual bool isRunning() const = 0;
    // Polls at once, then every `interval` seconds.
    virtual void start(double interval) = 0;
    virtual void stop() = 0;
};

} // namespace muvelo

#pragma once

// Watches the connection log for apps that resolve names themselves over encrypted DNS (their
// hostname filters then see only addresses): a decaying evidence score per app, and the set of apps
// whose score reached the threshold at the last recompute.

// moc reads only the class; the types behind it stay out of its way.
#ifndef Q_MOC_RUN
#include "platform/foundation/Date.h"
#include "platform/runtime/Clock.h"
#include "shared/model/ConnectionLogDTO.h"
#endif

#include <QObject>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace muvelo {

class EncryptedDNSDetector : public QObject {
    Q_OBJECT
public:
    struct Signals {
        std::int64_t score = 0;
        Date lastUpdated;
        std::optional<std::string> sampleEndpoint;
        std::int64_t eventCount = 0;
    };

    static constexpr std::int64_t suspectThreshold = 7;
    static constexpr double halfLife = 600.0;
    static constexpr std::int64_t maxEventsPerBundle = 100;

    explicit EncryptedDNSDetector(platform::runtime::Clock& clock, QObject* parent = nullptr)
        : QObject(parent), clock_(clock) {}

    void ingest(const ConnectionLogDTO& log);

    const std::set<std::string>& suspectedBundleIDs() const noexcept { return suspected_; }
    const std::map<std::string, Signals>& signalsByBundle() const noexcept { return signals_; }

    // -3 for port 53, 5 or 4 for port 443 to a known resolver by name or address, 5 for 853 to a
    // known address, else 0.
    static std::int64_t weight(const ConnectionLogDTO& log);
    static std::int64_t decayed(std::int64_t score, double elapsedSeconds);
    // The system's own resolver (systemd-resolved) talks to resolvers by design.
    static bool isSystemResolver(const ConnectionLogDTO& log);

signals:
    void suspectedBundleIDsChanged();

private:
    void recompute();

    platform::runtime::Clock& clock_;
    std::map<std::string, Signals> signals_;
    std::set<std::string> suspected_;
};

} // namespace muvelo

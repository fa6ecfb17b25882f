#pragma once

// One counter of settled network changes: `generation` goes up by one when the computer's network
// path changed in substance and then stayed the same for two seconds. Updates that repeat the last
// path, and the first update after the start, leave it alone. The latency results and the lists of
// interfaces follow it. Main actor.

#include "platform/runtime/Task.h"
#include "shared/runtime/NetworkPathSignature.h"

#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>

namespace muvelo {

class MainActor;

namespace platform::net {
class PathMonitor;
struct Path;
} // namespace platform::net

class NetworkChangeMonitor : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 generation READ generation NOTIFY generationChanged)
public:
    static constexpr double settleSeconds = 2;
    // The serial queue the path updates arrive on.
    static constexpr const char* queueLabel = "com.ravik.Muvelo.network-change";

    // Over `monitor` (for all interfaces), with the settle step on `actor`.
    NetworkChangeMonitor(std::shared_ptr<platform::net::PathMonitor> monitor, const MainActor& actor);
    ~NetworkChangeMonitor() override;

    // Starts the path monitor; only the first call has an effect.
    void start();
    std::int64_t generation() const noexcept { return generation_; }

    // One path update, on the main actor.
    void pathUpdated(const NetworkPathSignature& signature);
    // What counts of a path.
    static NetworkPathSignature signatureOf(const platform::net::Path& path);

signals:
    void generationChanged();

private:
    std::shared_ptr<platform::net::PathMonitor> monitor_;
    asio::any_io_executor executor_;
    platform::runtime::Clock& clock_;
    InitialPathUpdateGate gate_;
    std::optional<platform::runtime::Task<void>> settle_;
    bool isStarted_ = false;
    std::int64_t generation_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace muvelo

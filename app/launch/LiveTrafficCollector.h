#pragma once

// The app's one traffic collector, over the running extension's traffic ledger.

#include "app/entities/OutboundDirectory.h"
#include "app/shell/MainActor.h"
#include "app/store/ModelContainer.h"
#include "app/traffic/SiteDomain.h"
#include "app/traffic/TrafficCollector.h"

#include <asio/any_io_executor.hpp>

#include <memory>

namespace muvelo {

class ActivityLogger;
class ExtensionManager;

class LiveTraffic {
public:
    // What names the traffic's subjects: the configuration store's rules and configurations and the
    // directory's outbounds; none until the launch opens the store.
    struct Subjects {
        std::shared_ptr<ModelContainer> store;
        OutboundDirectorySource* directory = nullptr;
    };

    // The manager and the log outlive it. The collector runs on `actor`, its store on `background`,
    // with the system's public suffix list read once here.
    LiveTraffic(ExtensionManager& manager, ActivityLogger& activity, MainActor actor, asio::any_io_executor background);
    LiveTraffic(const LiveTraffic&) = delete;
    LiveTraffic& operator=(const LiveTraffic&) = delete;

    TrafficCollector& collector() noexcept { return collector_; }
    void setSubjectsStore(std::shared_ptr<ModelContainer> configuration, OutboundDirectorySource& outbounds);

private:
    class Extension final : public TrafficCollector::Extension {
    public:
        explicit Extension(ExtensionManager& manager) : manager_(manager) {}
        bool isRunning() const override;
        std::optional<int64_t> trafficVersion() const override;
        asio::awaitable<TrafficCollection> fetch(std::optional<TrafficCursor> cursor, bool beforeStop) override;
        asio::awaitable<TrafficLive> live() override;

    private:
        ExtensionManager& manager_;
    };

    class Surroundings final : public TrafficCollector::Surroundings {
    public:
        Surroundings(ActivityLogger& activity, const Subjects& named) : activity_(activity), named_(named) {}
        std::vector<TrafficSubject> subjects(const std::set<UUID>& ids) override;
        Date now() override;
        TrafficCalendar calendar() override;
        bool collectsOnPoll() const override { return true; }
        void recordActivity(const std::string& title, const std::string& details, Date at) override;

    private:
        ActivityLogger& activity_;
        const Subjects& named_;
    };

    Subjects subjects_;
    PublicSuffixRules rules_;
    Extension extension_;
    Surroundings surroundings_;
    TrafficCollector collector_;
};

} // namespace muvelo

#pragma once

// A filter system in memory for the kill switch's tests: it keeps one configuration as the host
// would (the vendor dictionary as written, the enabled flag), counts its calls, and can take virtual
// time, fail or refuse.

#include "app/killswitch/KillSwitchFilterSystem.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"

#include <stdexcept>
#include <vector>

namespace muvelo::testsupport {

class FakeFilterSystem final : public KillSwitchFilterSystem {
public:
    explicit FakeFilterSystem(platform::runtime::Clock& clock) : clock_(&clock) {}

    // What the system holds.
    bool present = false;
    bool enabled = false;
    std::optional<VendorConfiguration> dictionary;
    // After a save, the system holds the filter with this enabled flag instead of the saved one.
    std::optional<bool> enabledAfterSave;
    // A removal that leaves the configuration in place.
    bool keepOnRemove = false;

    // Virtual seconds each call takes.
    double loadSeconds = 0, saveSeconds = 0, removeSeconds = 0;
    bool failLoad = false, refuseSave = false, failSave = false;
    std::string saveFailure = "the host could not save";
    // What a refused save says.
    KillSwitchRefusal refusal;

    int loads = 0, loadsEnded = 0, removes = 0, removesEnded = 0, savesStarted = 0;
    std::vector<KillSwitchFilterSave> saves;

    void hold(const RoutingConfiguration& routing, std::int64_t revision, bool on) {
        present = true;
        enabled = on;
        dictionary = KillSwitchVendorConfiguration{routing, revision}.vendorConfiguration();
    }

    asio::awaitable<KillSwitchFilterRecord> load() override {
        ++loads;
        if (loadSeconds > 0) co_await platform::runtime::sleepFor(platform::runtime::Seconds(loadSeconds),
                                                                  platform::runtime::ClockKind::continuous, *clock_);
        ++loadsEnded;
        if (failLoad) throw std::runtime_error("the host could not be reached");
        if (!present) co_return KillSwitchFilterRecord::notInstalled;
        co_return KillSwitchFilterRecord{enabled ? KillSwitchFilterState::enabled : KillSwitchFilterState::disabled,
                                         KillSwitchVendorConfiguration::fromVendorConfiguration(dictionary)};
    }

    asio::awaitable<void> save(KillSwitchFilterSave save) override {
        ++savesStarted;
        if (saveSeconds > 0) co_await platform::runtime::sleepFor(platform::runtime::Seconds(saveSeconds),
                                                                  platform::runtime::ClockKind::continuous, *clock_);
        if (refuseSave) throw KillSwitchFilterSystemError(KillSwitchFilterSystemError::Case::permissionDenied, refusal);
        if (failSave) throw std::runtime_error(saveFailure);
        present = true;
        enabled = enabledAfterSave.value_or(save.isEnabled);
        dictionary = save.vendor.vendorConfiguration();
        saves.push_back(std::move(save));
    }

    asio::awaitable<void> remove() override {
        ++removes;
        if (removeSeconds > 0) co_await platform::runtime::sleepFor(platform::runtime::Seconds(removeSeconds),
                                                                    platform::runtime::ClockKind::continuous, *clock_);
        ++removesEnded;
        if (!keepOnRemove) {
            present = false;
            enabled = false;
            dictionary.reset();
        }
    }

private:
    platform::runtime::Clock* clock_;
};

} // namespace muvelo::testsupport

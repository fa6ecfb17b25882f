#pragma once

// The continuity record's counts kept current while the app runs, so that the next launch can tell a
// store that comes back empty or missing from the one this run left. The snapshot service keeps them
// with each snapshot it writes; until that service is built, this takes them from the store itself:
// once at start and after each save of a configuration model, written when they differ from the last
// ones this run wrote. Once the break watch has seen the store's files change, nothing more is
// written, so the record goes on describing the store as it was. Main actor only.

#include "app/shell/MainActor.h"
#include "app/store/ModelContainer.h"
#include "app/store/StoreContinuity.h"
#include "platform/runtime/NotificationCenter.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace muvelo {

class StoreBreakWatch;

class StoreContinuityUpkeep {
public:
    struct Counts {
        std::int64_t outbounds = 0; // proxy servers, direct entries, policy groups and subscriptions
        std::int64_t configurations = 0;
        std::int64_t rules = 0;
        friend bool operator==(const Counts&, const Counts&) = default;
    };

    // `watch`, when given, outlives the upkeep; without one the store's files are not watched.
    StoreContinuityUpkeep(std::shared_ptr<ModelContainer> store, StoreContinuityRecordStore records,
                          StoreBreakWatch* watch, MainActor actor = MainActor::current());

    // Writes at once, then after each save that touches a configuration model. Once only.
    void start();
    // Counts the store and writes the record when the counts changed; true when it wrote.
    bool writeNow();

    // None when a count failed.
    static std::optional<Counts> count(platform::store::ModelContext& context);

private:
    std::shared_ptr<ModelContainer> store_;
    StoreContinuityRecordStore records_;
    StoreBreakWatch* watch_;
    MainActor actor_;
    bool started_ = false;
    std::optional<Counts> lastWritten_;
    platform::runtime::NotificationCenter::Observation saves_;
};

} // namespace muvelo

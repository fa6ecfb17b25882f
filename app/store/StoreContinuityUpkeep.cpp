#include "app/store/StoreContinuityUpkeep.h"

#include "app/shell/AppLog.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "app/store/StoreBreakWatch.h"
#include "app/store/StoreDidSavePublisher.h"
#include "platform/store/ModelContext.h"
#include "platform/store/StoreError.h"

namespace muvelo {

StoreContinuityUpkeep::StoreContinuityUpkeep(std::shared_ptr<ModelContainer> store, StoreContinuityRecordStore records,
                                             StoreBreakWatch* watch, MainActor actor)
    : store_(std::move(store)), records_(std::move(records)), watch_(watch), actor_(std::move(actor)) {}

void StoreContinuityUpkeep::start() {
    if (started_ || !store_) return;
    started_ = true;
    writeNow();
    saves_ = storeDidSavePublisher(PersistenceStack::configurationEntityNames(), [this] { writeNow(); }, actor_.executor());
}

std::optional<StoreContinuityUpkeep::Counts> StoreContinuityUpkeep::count(platform::store::ModelContext& context) {
    auto of = [&context](const char* model) -> std::optional<std::int64_t> {
        try {
            const std::int64_t n = context.fetchCount(platform::store::FetchDescriptor(model));
            if (n < 0) return std::nullopt;
            return n;
        } catch (const platform::store::StoreError&) {
            return std::nullopt;
        }
    };
    Counts counts;
    for (const char* model : {ConfigurationModel::proxyServerProfile, ConfigurationModel::directEntryProfile,
                              ConfigurationModel::proxyGroupProfile, ConfigurationModel::subscriptionProfile}) {
        const std::optional<std::int64_t> n = of(model);
        if (!n) return std::nullopt;
        counts.outbounds += *n;
    }
    const std::optional<std::int64_t> configurations = of(ConfigurationModel::appConfiguration);
    const std::optional<std::int64_t> rules = of(ConfigurationModel::appRule);
    if (!configurations || !rules) return std::nullopt;
    counts.configurations = *configurations;
    counts.rules = *rules;
    return counts;
}

bool StoreContinuityUpkeep::writeNow() {
    if (!store_) return false;
    const Date now = actor_.clock().wallNow();
    // After a break the record keeps the counts of the store as it was; the watch records the break.
    if (watch_ != nullptr && !watch_->check(now)) return false;
    const std::optional<Counts> counts = count(store_->mainContext());
    if (!counts) {
        AppLog::data().error("Store continuity counts could not be taken; the record is left as it was");
        return false;
    }
    if (lastWritten_ == counts) return false;
    StoreContinuityRecord record = records_.load().value_or(StoreContinuityRecord{0, 0, 0, now, std::nullopt, std::nullopt});
    record.outbounds = counts->outbounds;
    record.configurations = counts->configurations;
    record.rules = counts->rules;
    record.recordedAt = now;
    records_.save(record);
    lastWritten_ = counts;
    return true;
}

} // namespace muvelo

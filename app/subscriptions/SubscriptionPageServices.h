#pragma once

// What the subscription pages reach outside themselves, handed at construction: the updates of
// subscriptions and the sheets the page opens.

#include "app/configuration/EditingEnvironment.h"
#include "app/subscriptions/SubscriptionUpdater.h"
#include "platform/foundation/UUID.h"
#include "platform/store/ModelContext.h"

#include <optional>

class QWidget;

namespace muvelo {

// Starts updates without waiting for them; the updater keeps one update per subscription at a time.
class SubscriptionUpdates {
public:
    virtual ~SubscriptionUpdates() = default;
    virtual void updateAll(platform::store::ModelContext& context) = 0;
    // Once `push` has finished (whatever its end), so the fetch sees the saved record.
    virtual void updateAfter(std::optional<EditingEnvironment::PushTask> push, const UUID& id,
                             platform::store::ModelContext& context) = 0;
    virtual bool isUpdating(const UUID& id) const = 0;
    virtual void addObserver(SubscriptionUpdater::Observer& observer) = 0;
    virtual void removeObserver(SubscriptionUpdater::Observer& observer) = 0;
};

// The updates over the app's one updater (which must outlive it), on the main actor's executor.
class UpdaterSubscriptionUpdates final : public SubscriptionUpdates {
public:
    explicit UpdaterSubscriptionUpdates(SubscriptionUpdater& updater) : updater_(updater) {}
    void updateAll(platform::store::ModelContext& context) override;
    void updateAfter(std::optional<EditingEnvironment::PushTask> push, const UUID& id, platform::store::ModelContext& context) override;
    bool isUpdating(const UUID& id) const override;
    void addObserver(SubscriptionUpdater::Observer& observer) override { updater_.addObserver(observer); }
    void removeObserver(SubscriptionUpdater::Observer& observer) override { updater_.removeObserver(observer); }

private:
    SubscriptionUpdater& updater_;
};

// The sheets over the page: the form for a new or a stored subscription, and a subscription's nodes.
// Each closes itself; the page learns of a save through the store.
class SubscriptionSheets {
public:
    virtual ~SubscriptionSheets() = default;
    virtual void openForm(const std::optional<UUID>& editing, QWidget* page) = 0;
    virtual void openNodes(const UUID& subscription, QWidget* page) = 0;
};

// Opens the policy group sheet preset to take one subscription's nodes. A page given none offers no
// "Create Policy Group…".
class SubscriptionGroupCreation {
public:
    virtual ~SubscriptionGroupCreation() = default;
    virtual void openCreateGroup(const UUID& subscription, QWidget* page) = 0;
};

} // namespace muvelo

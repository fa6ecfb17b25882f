/*
 * Turns update requests into tasks on the main actor's executor and returns at once, without
 * keeping the task. The lambdas capture pointers to the updater and the context, not `this`, so a
 * running task does not depend on this object, but the updater and the context must live until it
 * ends.
 */
#include "app/subscriptions/SubscriptionPageServices.h"

#include "app/shell/MainActor.h"
#include "app/subscriptions/SubscriptionUpdater.h"
#include "platform/runtime/Task.h"

namespace muvelo {

void UpdaterSubscriptionUpdates::updateAll(platform::store::ModelContext& context) {
    SubscriptionUpdater* updater = &updater_;
    platform::store::ModelContext* store = &context;
    platform::runtime::Task<void>::spawn(MainActor::current().executor(), [updater, store]() -> asio::awaitable<void> {
        co_await updater->updateAll(ChangeOrigin::window, *store);
    });
}

void UpdaterSubscriptionUpdates::updateAfter(std::optional<EditingEnvironment::PushTask> push, const UUID& id,
                                             platform::store::ModelContext& context) {
    SubscriptionUpdater* updater = &updater_;
    platform::store::ModelContext* store = &context;
    platform::runtime::Task<void>::spawn(MainActor::current().executor(),
                                         [updater, store, id, push = std::move(push)]() mutable -> asio::awaitable<void> {
        // Without a push the update starts straight away. The try block covers only the wait, so a
        // failed push cannot end the coroutine before the update.
        if (push) {
            try {
                co_await push->value();
            } catch (const std::exception&) {
                // The push reports its own failures; the fetch goes ahead.
            }
        }
        co_await updater->update(id, ChangeOrigin::window, *store);
    });
}

bool UpdaterSubscriptionUpdates::isUpdating(const UUID& id) const { return updater_.updating().contains(id); }

} // namespace muvelo

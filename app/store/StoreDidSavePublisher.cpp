#include "app/store/StoreDidSavePublisher.h"

#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"

#include <any>

namespace muvelo {

using platform::store::StoreDidSave;

bool storeDidSaveTouches(const StoreDidSave& saved, const EntityNames& names) {
    if (saved.invalidatedAll) return true;
    if (!saved.inserted && !saved.updated && !saved.deleted) return true;
    for (const auto* set : {&saved.inserted, &saved.updated, &saved.deleted}) {
        if (!*set) continue;
        for (const auto& object : **set) {
            if (names.count(object.entity) > 0) return true;
        }
    }
    return false;
}

platform::runtime::NotificationCenter::Observation storeDidSavePublisher(EntityNames names, std::function<void()> handler,
                                                                        asio::any_io_executor executor,
                                                                        platform::runtime::NotificationCenter& center) {
    return center.addObserver(platform::store::storeDidSaveNotification, std::move(executor),
                              [names = std::move(names), handler = std::move(handler)](
                                  const platform::runtime::Notification& notification) {
                                  const auto* saved = std::any_cast<StoreDidSave>(&notification.object);
                                  // A post without the save's details names nothing, so it touches everything.
                                  if (!saved || storeDidSaveTouches(*saved, names)) handler();
                              });
}

platform::runtime::NotificationCenter::Observation storeDidSaveChangesPublisher(
    EntityNames names, std::function<void(const StoreDidSave*)> handler, asio::any_io_executor executor,
    platform::runtime::NotificationCenter& center) {
    return center.addObserver(platform::store::storeDidSaveNotification, std::move(executor),
                              [names = std::move(names), handler = std::move(handler)](
                                  const platform::runtime::Notification& notification) {
                                  const auto* saved = std::any_cast<StoreDidSave>(&notification.object);
                                  if (!saved || storeDidSaveTouches(*saved, names)) handler(saved);
                              });
}

EntityNames entityNames(const std::vector<platform::store::Entity>& models) {
    EntityNames names;
    for (const auto& model : models) names.insert(model.name);
    return names;
}

const EntityNames& PersistenceStack::configurationEntityNames() {
    static const EntityNames names = entityNames(ConfigurationSchemaV11::models());
    return names;
}

} // namespace muvelo

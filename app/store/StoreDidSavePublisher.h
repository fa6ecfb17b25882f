#pragma once

// One signal for everything that keeps a view of what the stores hold: a call on the main actor after
// each save in the process that touches one of the entity names the subscriber cares about.

#include "platform/runtime/NotificationCenter.h"
#include "platform/store/Schema.h"
#include "platform/store/StoreDidSave.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace muvelo {

using EntityNames = std::set<std::string>;

// Whether a save concerns `names`: a save that invalidated everything or names no sets of objects
// touches every name; otherwise one of its objects must be of a named entity (an empty set touches none).
bool storeDidSaveTouches(const platform::store::StoreDidSave& saved, const EntityNames& names);

// Calls `handler` on `executor` for each save posted after this call that touches `names`; two saves
// give two calls. It lasts while the returned observation lives.
[[nodiscard]] platform::runtime::NotificationCenter::Observation storeDidSavePublisher(
    EntityNames names, std::function<void()> handler, asio::any_io_executor executor,
    platform::runtime::NotificationCenter& center = platform::runtime::NotificationCenter::defaultCenter());

// The same, with what the save changed: none when the post carries no save's details.
[[nodiscard]] platform::runtime::NotificationCenter::Observation storeDidSaveChangesPublisher(
    EntityNames names, std::function<void(const platform::store::StoreDidSave* saved)> handler, asio::any_io_executor executor,
    platform::runtime::NotificationCenter& center = platform::runtime::NotificationCenter::defaultCenter());

// The entity names of `models`.
EntityNames entityNames(const std::vector<platform::store::Entity>& models);

} // namespace muvelo

#pragma once

#include "platform/foundation/Date.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace muvelo::platform::runtime {
class NotificationCenter;
}

namespace muvelo::platform::store {

class ValueSealer;

// Where a container keeps its store.
struct ModelConfiguration {
    // The store's main file; none keeps the store in memory (lost with the container).
    std::optional<std::string> path;
    // How long a statement waits for another connection's lock before failing with "database is locked".
    std::chrono::milliseconds busyTimeout{5000};
    // Where saves are posted; none posts to the default center.
    runtime::NotificationCenter* notificationCenter = nullptr;
    // The time recorded with each save in the store's history.
    std::function<Date()> now;
    // What protects the sealed properties in the file; none writes them as they are (a store in memory,
    // or one whose properties hold no secret).
    std::shared_ptr<ValueSealer> sealer;
    // A store in memory that starts as a copy of this store file, which is only read: neither it nor its
    // folder is written, so a file this user may not write still gives its contents. Sealed values stay
    // sealed in the copy, so `sealer` is the file's own.
    std::optional<std::string> copiedFrom;

    static ModelConfiguration file(std::string path) {
        ModelConfiguration configuration;
        configuration.path = std::move(path);
        return configuration;
    }
    static ModelConfiguration inMemory() { return {}; }
    static ModelConfiguration inMemoryCopyOf(std::string path, std::shared_ptr<ValueSealer> sealer) {
        ModelConfiguration configuration;
        configuration.copiedFrom = std::move(path);
        configuration.sealer = std::move(sealer);
        return configuration;
    }
    bool isStoredInMemoryOnly() const { return !path.has_value(); }
};

} // namespace muvelo::platform::store

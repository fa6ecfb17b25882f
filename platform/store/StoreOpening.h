#pragma once

#include "platform/store/ModelContainer.h"
#include "platform/store/StoreError.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::platform::store {

// The store's main file and its two companions, in the order they are removed or moved.
std::vector<std::string> storeFiles(const std::string& path);

// Removes the main file and its companions where they exist. Returns a line per file that could not
// be removed (its name and the reason); empty when all went.
std::vector<std::string> removeStoreFiles(const std::string& path);

// Makes the store's folder (0700) where it is missing. One that exists loses any access for others and
// gains none: a folder its owner made read-only stays so, and the store in it then opens for reading.
// 0, or the errno of the failure.
int prepareStoreFolder(const std::string& folder);

// How a store that may be damaged was opened.
struct StoreOpening {
    enum class Outcome {
        // The file opened.
        opened,
        // It was damaged (corruption class): it was deleted and a fresh store made in its place.
        recreated,
        // No usable file this time: the store lives in memory. The file is left in place when the
        // failure was not damage (busy, read-only, full, unreadable, newer), so a later launch can read it.
        inMemory,
    };

    std::unique_ptr<ModelContainer> container;
    Outcome outcome = Outcome::opened;
    // The failure that started the recovery (recreated), or the last one (inMemory).
    std::optional<StoreError> error;
    // The first attempt's failure; differs from `error` only when a recreated file failed too.
    std::optional<StoreError> firstError;
    // Lines about files that could not be removed.
    std::vector<std::string> removalFailures;

    // Clears a damaged file out of the way before a fresh one is made at its path; returns lines about
    // files that could not be cleared. Without one the files are removed.
    using ClearDamaged = std::function<std::vector<std::string>(const std::string& path, const StoreError& damage)>;

    // Only damage clears a file. Every other failure, and a fresh file that fails too, ends in memory.
    // Throws StoreError only when the store cannot even be made in memory (an invalid schema).
    static StoreOpening open(const MigrationPlan& plan, const ModelConfiguration& configuration,
                             const ClearDamaged& clearDamaged = nullptr);
};

} // namespace muvelo::platform::store

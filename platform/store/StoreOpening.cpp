#include "platform/store/StoreOpening.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace muvelo::platform::store {

std::vector<std::string> storeFiles(const std::string& path) { return {path, path + "-shm", path + "-wal"}; }

std::vector<std::string> removeStoreFiles(const std::string& path) {
    std::vector<std::string> failures;
    for (const auto& file : storeFiles(path)) {
        if (::unlink(file.c_str()) == 0 || errno == ENOENT) continue;
        const auto slash = file.rfind('/');
        failures.push_back((slash == std::string::npos ? file : file.substr(slash + 1)) + ": " + std::strerror(errno));
    }
    return failures;
}

int prepareStoreFolder(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return ec.value();
        return ::chmod(folder.c_str(), 0700) == 0 ? 0 : errno;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    const mode_t narrowed = st.st_mode & 0700;
    if (st.st_uid != ::geteuid() || (st.st_mode & 07777) == narrowed) return 0;
    return ::chmod(folder.c_str(), narrowed) == 0 ? 0 : errno;
}

StoreOpening StoreOpening::open(const MigrationPlan& plan, const ModelConfiguration& configuration,
                                const ClearDamaged& clearDamaged) {
    StoreOpening opening;
    auto inMemory = [&](const StoreError& error) {
        ModelConfiguration memory = configuration;
        memory.path.reset();
        opening.container = std::make_unique<ModelContainer>(plan, memory);
        opening.outcome = Outcome::inMemory;
        opening.error = error;
        return std::move(opening);
    };
    try {
        opening.container = std::make_unique<ModelContainer>(plan, configuration);
        return opening;
    } catch (const StoreError& first) {
        if (first.kind == StoreError::Kind::invalidSchema) throw;
        opening.firstError = first;
        if (!configuration.path || !first.isCorruption()) return inMemory(first);
        opening.removalFailures =
            clearDamaged ? clearDamaged(*configuration.path, first) : removeStoreFiles(*configuration.path);
        try {
            opening.container = std::make_unique<ModelContainer>(plan, configuration);
            opening.outcome = Outcome::recreated;
            opening.error = first;
            return opening;
        } catch (const StoreError& second) {
            if (second.kind == StoreError::Kind::invalidSchema) throw;
            return inMemory(second);
        }
    }
}

} // namespace muvelo::platform::store

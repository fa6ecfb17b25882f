// Feeds arbitrary bytes to the backup import as a file the user opens: backups, bare snapshot files and
// anything else. Besides staying in bounds: the import refuses only with the backup error, reads the same
// twice, and a backup it reads (with every secret carried) is written by the export and read back the same.
#include "app/backup/ConfigBackup.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace muvelo;

void check(bool condition) {
    if (!condition) std::abort();
}

std::optional<ConfigBackup> import(std::string_view text) {
    try {
        return ConfigBackup::decodeValidated(text);
    } catch (const ConfigBackupError&) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 256 * 1024) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<ConfigBackup> backup = import(text);
    check(import(text) == backup);
    if (!backup || !backup->notCarried.empty()) return 0;
    std::string written;
    try {
        written = ConfigBackup::encode(*backup);
    } catch (const ConfigBackupError&) {
        return 0;
    }
    const std::optional<ConfigBackup> reread = import(written);
    check(reread.has_value() && *reread == *backup);
    return 0;
}

#pragma once

#include "platform/system/ProcessInfo.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace muvelo::platform::system {

// Where our own programs are installed, and how far their files must be trusted.
struct InstalledPrograms {
    std::string appPath;  // the Muvelo executable
    std::string corePath; // the MuveloCore executable
    // System mode: the installed files count only when root-owned and not group- or world-writable.
    bool requireRootOwned = true;

    // This installation: MuveloCore is the running executable, Muvelo the file beside it. Root-owned
    // files are required when this process runs as root (system mode).
    static InstalledPrograms ofThisProcess();
};

enum class OwnProgram { app, core };

// Which of our installed programs the process runs: its executable (/proc/<pid>/exe) is the same
// file, by device and inode, as the installed one, and that file is trusted as `installed` asks.
// Never judged by a name, a path text or anything else the process can choose for itself.
std::optional<OwnProgram> ownProgramOf(ProcessID pid, const InstalledPrograms& installed,
                                       const ProcessTable& table = ProcessTable::system());
// Whether the process runs that one of our installed programs, judged as ownProgramOf judges it.
bool runsInstalledProgram(ProcessID pid, OwnProgram program, const InstalledPrograms& installed,
                          const ProcessTable& table = ProcessTable::system());

// Our installed programs' files, each looked at again once its last look is `lifetime` old: whether a
// process runs one of them, asked for every new flow's sender, then costs a stat of that process's
// executable alone. A file replaced or removed is seen at its next look. Safe from any thread.
class InstalledProgramFiles {
public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    explicit InstalledProgramFiles(InstalledPrograms installed,
                                   std::chrono::milliseconds lifetime = std::chrono::seconds(1),
                                   Now now = [] { return std::chrono::steady_clock::now(); });

    // As runsInstalledProgram judges it, with the installed file as last looked at.
    bool runs(ProcessID pid, OwnProgram program, const ProcessTable& table = ProcessTable::system()) const;

private:
    struct Look {
        // Device and inode of the trusted file; none when there is none.
        std::optional<std::array<std::uint64_t, 2>> file;
        std::optional<std::chrono::steady_clock::time_point> at;
    };

    const InstalledPrograms installed_;
    const std::chrono::milliseconds lifetime_;
    const Now now_;
    mutable std::mutex mutex_;
    mutable std::array<Look, 2> looks_{};
};

// The app id of a sandboxed app: Flatpak ([Application] name= of /proc/<pid>/root/.flatpak-info,
// or a cgroup scope app-flatpak-<id>-<n>.scope), Snap (a cgroup snap.<name>.* gives
// "io.snapcraft.<name>"); none for a process outside a sandbox.
std::optional<std::string> sandboxAppID(ProcessID pid, const ProcessTable& table = ProcessTable::system());

namespace detail {
std::optional<std::string> flatpakInfoName(std::string_view keyFile);
std::optional<std::string> cgroupAppID(std::string_view cgroupFile);
} // namespace detail

} // namespace muvelo::platform::system

#pragma once

#include "platform/system/ProcessInfo.h"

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

// The app id of a sandboxed app: Flatpak ([Application] name= of /proc/<pid>/root/.flatpak-info,
// or a cgroup scope app-flatpak-<id>-<n>.scope), Snap (a cgroup snap.<name>.* gives
// "io.snapcraft.<name>"); none for a process outside a sandbox.
std::optional<std::string> sandboxAppID(ProcessID pid, const ProcessTable& table = ProcessTable::system());

namespace detail {
std::optional<std::string> flatpakInfoName(std::string_view keyFile);
std::optional<std::string> cgroupAppID(std::string_view cgroupFile);
} // namespace detail

} // namespace muvelo::platform::system

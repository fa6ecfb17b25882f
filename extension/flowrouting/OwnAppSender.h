#pragma once

// Whether a flow's sender is our own installed app. Judged by the sending process's executable file
// (the installed Muvelo, by device and inode), never by a signing identifier the process states.

#include "platform/system/InstalledProgram.h"
#include "platform/system/ProcessInfo.h"

#include <cstdint>
#include <span>

namespace muvelo {

// The token's process runs the installed app, and the pid still belongs to the process the token
// was made for.
bool auditTokenRunsInstalledApp(std::span<const std::uint8_t> auditToken,
                                const platform::system::InstalledPrograms& installed,
                                const platform::system::ProcessTable& table = platform::system::ProcessTable::system());
// The same, with the installed app's file as `files` last looked at.
bool auditTokenRunsInstalledApp(std::span<const std::uint8_t> auditToken,
                                const platform::system::InstalledProgramFiles& files,
                                const platform::system::ProcessTable& table = platform::system::ProcessTable::system());

} // namespace muvelo

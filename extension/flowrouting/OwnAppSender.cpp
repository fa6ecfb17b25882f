#include "extension/flowrouting/OwnAppSender.h"

#include "platform/system/AuditToken.h"

#include <functional>

namespace muvelo {

namespace {

// The token's process, when `runs` says it runs the installed app and the pid is still that process's.
bool ownAppSenderOfToken(std::span<const std::uint8_t> auditToken, const platform::system::ProcessTable& table,
                         const std::function<bool(platform::system::ProcessID)>& runs) {
    namespace token = platform::system::auditToken;
    const Bytes bytes(auditToken.begin(), auditToken.end());
    const auto pid = token::word(bytes, token::processID);
    if (!pid || *pid == 0 || *pid > 0x7FFFFFFFu) return false;
    const auto processID = static_cast<platform::system::ProcessID>(*pid);
    if (!runs(processID)) return false;
    // A pid reused since the token was made names another process.
    return !table.isGone(processID, &bytes);
}

} // namespace

bool auditTokenRunsInstalledApp(std::span<const std::uint8_t> auditToken,
                                const platform::system::InstalledPrograms& installed,
                                const platform::system::ProcessTable& table) {
    return ownAppSenderOfToken(auditToken, table, [&](platform::system::ProcessID pid) {
        return platform::system::runsInstalledProgram(pid, platform::system::OwnProgram::app, installed, table);
    });
}

bool auditTokenRunsInstalledApp(std::span<const std::uint8_t> auditToken,
                                const platform::system::InstalledProgramFiles& files,
                                const platform::system::ProcessTable& table) {
    return ownAppSenderOfToken(auditToken, table, [&](platform::system::ProcessID pid) {
        return files.runs(pid, platform::system::OwnProgram::app, table);
    });
}

} // namespace muvelo

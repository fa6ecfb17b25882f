#include "extension/flowrouting/OwnAppSender.h"

#include "platform/system/AuditToken.h"

namespace muvelo {

bool auditTokenRunsInstalledApp(std::span<const std::uint8_t> auditToken,
                                const platform::system::InstalledPrograms& installed,
                                const platform::system::ProcessTable& table) {
    namespace token = platform::system::auditToken;
    const Bytes bytes(auditToken.begin(), auditToken.end());
    const auto pid = token::word(bytes, token::processID);
    if (!pid || *pid == 0 || *pid > 0x7FFFFFFFu) return false;
    const auto processID = static_cast<platform::system::ProcessID>(*pid);
    if (!platform::system::runsInstalledProgram(processID, platform::system::OwnProgram::app, installed, table)) return false;
    // A pid reused since the token was made names another process.
    return !table.isGone(processID, &bytes);
}

} // namespace muvelo

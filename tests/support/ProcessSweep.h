#pragma once

// Header-only; include as "tests/support/ProcessSweep.h". Ends what a test program started over folders of
// its own and left running: a MuveloCore that an app under test brought back after its case ended runs
// detached from the program, as the app's host does, so nothing else would stop it.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace muvelo::testsupport {

// Kills every other process whose environment holds `entry` ("NAME=value") exactly.
inline void killProcessesWithEnvironment(const std::string& entry) {
    std::error_code ignored;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = process.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid()) continue;
        std::ifstream environ(process.path() / "environ", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(environ)), {});
        for (std::size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1) {
            if (text.compare(at, end - at, entry) == 0) {
                ::kill(pid, SIGKILL);
                break;
            }
        }
    }
}

} // namespace muvelo::testsupport

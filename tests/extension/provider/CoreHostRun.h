#pragma once

// MuveloCore in a process of its own, started through its control socket as the app starts it, for the
// tests that meet it as its users do: tests/support/CoreProcess.h with each step asserted.

#include "tests/support/CoreProcess.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

namespace muvelo::corehost {

using testsupport::CoreProcess;
inline std::uint16_t freePort() { return testsupport::freeLoopbackPort(); }

// How the process is started; by default the MuveloCore this build made, with the local source.
struct Launch : testsupport::CoreLaunch {
    Launch() { corePath = MUVELO_CORE_PATH; }
};

// MuveloCore with its tunnel connected under a startup configuration; its local SOCKS5 proxy (with
// the local source) listens on 127.0.0.1:localPort.
using Run = CoreProcess;

// The process with no tunnel running yet; returns once its control socket answers.
inline void launch(Run& run, const std::string& name, const Launch& how = {}) {
    ASSERT_EQ(run.launch(how, name), "");
}

// Saves (or replaces) the tunnel configuration with these startup bytes.
inline void save(Run& run, const std::string& startupText) { ASSERT_EQ(run.save(startupText), ""); }

// Launches the process, saves the configuration and starts the tunnel, waiting until it is connected.
inline void start(Run& run, const StartupConfiguration& startup, const std::string& name, const Launch& how = {}) {
    ASSERT_EQ(run.start(how, startup, name), "");
}

// Stops the tunnel, then the process (which must end cleanly), and removes the root.
inline void stop(Run& run) {
    const bool hadProcess = run.pid > 0;
    const auto [disconnected, status] = run.stop();
    EXPECT_TRUE(disconnected);
    if (hadProcess) {
        EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

} // namespace muvelo::corehost

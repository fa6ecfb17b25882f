#pragma once

#include "platform/system/ChildProcess.h"

#include <chrono>
#include <string>
#include <vector>

namespace muvelo::platform::system {

// Runs a command-line tool as a child process and captures one of its output streams.
//
//   auto result = ProcessRunner::run("/usr/sbin/nft", {"list", "ruleset"}, CapturedStream::standardOutput,
//                                    std::chrono::seconds(2));
//
// The child gets the executable path as argv[0], the caller's environment and standard input, the
// captured stream on a pipe, the other stream on /dev/null, and no other descriptor of ours.
// At `timeLimit` after the start it is sent SIGTERM; when it still runs `killGrace` later it is sent
// SIGKILL and reading stops, so neither the child nor a descendant that holds the pipe can keep the
// caller waiting past timeLimit + killGrace. A time limit that is NaN or <= 0 asks at once; +infinity
// sets no limit. Blocks the calling thread; run it off latency-sensitive queues.
//
// Throws ChildProcessLaunchError when the child cannot be started.
class ProcessRunner {
public:
    using Seconds = std::chrono::duration<double>;

    static ChildProcessResult run(const std::string& executablePath, const std::vector<std::string>& arguments,
                                  CapturedStream captured, Seconds timeLimit, Seconds killGrace = Seconds(1));
};

} // namespace muvelo::platform::system

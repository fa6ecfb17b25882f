#pragma once

#include "platform/system/ChildProcess.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace muvelo::platform::system {

// A tool that runs until it is told to end, writing both output streams into a descriptor the caller
// owns (a capture file). It gets /dev/null as input and no other descriptor of ours.
//
//   StreamingChild child = StreamingChild::launch("/usr/bin/journalctl", {"-f"}, fileDescriptor);
//   child.terminate();          // SIGTERM, no wait
//   child.waitForExit();        // blocks: run it off the GUI thread
//
// Throws ChildProcessLaunchError when it cannot be started. The object only reaps the child: one
// that is destroyed unwaited leaves it running (its owner terminates it first).
// The output file could not be made (it exists already, or its folder does not).
class OutputFileError : public Error {
public:
    using Error::Error;
};

class StreamingChild {
public:
    static StreamingChild launch(const std::string& executablePath, const std::vector<std::string>& arguments,
                                 int outputDescriptor);
    // Writing into a new file at `outputPath`, made exclusively (never one that exists, never through a
    // link) and readable by the user alone; only the child keeps it open. Throws OutputFileError before
    // anything is launched, or ChildProcessLaunchError (the file then stays, empty).
    static StreamingChild launchIntoNewFile(const std::string& executablePath, const std::vector<std::string>& arguments,
                                            const std::string& outputPath);

    pid_t pid() const noexcept { return pid_; }
    // True until the child has exited and been reaped (by isRunning itself or waitForExit).
    bool isRunning();
    void terminate() noexcept;
    // Blocks until the child has exited; returns at once once it has been reaped.
    void waitForExit() noexcept;

private:
    explicit StreamingChild(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
    bool reaped_ = false;
};

} // namespace muvelo::platform::system

#pragma once

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"

#include <optional>

namespace muvelo::platform::system {

// The output stream of a child that is captured through a pipe; the other one goes to /dev/null.
enum class CapturedStream { standardOutput, standardError };

// The child could not be started (no such file, not executable, ...). `errnoValue` is Linux's.
class ChildProcessLaunchError : public Error {
public:
    explicit ChildProcessLaunchError(int errnoValue);
    int errnoValue;
};

// How a child run ended and what it wrote to the captured stream.
struct ChildProcessResult {
    // Everything read from the captured stream, in order.
    Bytes output;
    // Set when the child exited by itself (its exit code) ...
    std::optional<int> exitCode;
    // ... or when a signal ended it (the signal's number).
    std::optional<int> terminationSignal;
    // The time limit passed while the child ran: it was asked to terminate (SIGTERM).
    bool terminationRequested = false;
    // It was still running when the grace period after the request ended: it was killed (SIGKILL).
    bool killed = false;
    // Reading stopped at the deadline before the pipe's end of file (a descendant may still hold it).
    bool outputCutShort = false;
};

} // namespace muvelo::platform::system

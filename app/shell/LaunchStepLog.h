#pragma once

// The launch's steps as they run, each noted by the part that runs it, so the order of a launch can be
// read back (and is logged at debug level on "general").

#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

struct LaunchStepLog {
    static void record(std::string_view call);
    static std::vector<std::string> all();
    static void clear();
};

} // namespace muvelo

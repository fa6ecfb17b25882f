#pragma once

// The diagnostics archive: one folder named after the report holding the report as "<name>.log",
// zipped in memory (no plain copy of the report is left on disk), written 0600 under a temporary name
// in the destination folder and renamed over "<name>.zip".

#include "platform/foundation/Error.h"

#include <string>

namespace muvelo {

class DiagnosticArchiveError : public Error {
public:
    using Error::Error;
};

// The archive's path. Throws DiagnosticArchiveError; nothing is left behind on failure.
std::string writeDiagnosticArchive(const std::string& report, const std::string& fileName, const std::string& folder);

} // namespace muvelo

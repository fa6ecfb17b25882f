#pragma once

#include "platform/log/LogSink.h"
#include "platform/log/StderrLogSink.h"

namespace muvelo::platform::log {

// Sends each line to journald with MESSAGE, PRIORITY, SYSLOG_IDENTIFIER (the subsystem) and
// MUVELO_CATEGORY. A line journald refuses goes to stderr, which is the journal stream as well.
class JournalLogSink final : public LogSink {
public:
    bool write(const Record& record) noexcept override;

private:
    StderrLogSink fallback_;
};

} // namespace muvelo::platform::log

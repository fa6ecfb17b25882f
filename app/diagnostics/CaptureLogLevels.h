#pragma once

// The levels both programs log at while a diagnostics capture records: debug from its start to its
// end, so that the journal holds the lines a report needs, and what was set before once it ends.

#include "platform/log/LogLevels.h"

#include <chrono>
#include <optional>

namespace muvelo {

class CaptureLogLevels {
public:
    virtual ~CaptureLogLevels() = default;
    virtual void raise() = 0;
    virtual void restore() = 0;
};

// MuveloCore holds its raise for a little longer than a capture can last, so a capture the app never
// ends (the app killed mid-way) does not leave it logging at debug.
inline constexpr std::chrono::seconds captureLogLevelSpan{900};

// The app's own levels through the log layer, MuveloCore's through its control socket (a MuveloCore
// that is not running is left alone: it starts at its own levels).
class LiveCaptureLogLevels final : public CaptureLogLevels {
public:
    LiveCaptureLogLevels() = default;
    ~LiveCaptureLogLevels() override;
    void raise() override;
    void restore() override;

private:
    std::optional<platform::log::LevelConfig> before_;
};

} // namespace muvelo

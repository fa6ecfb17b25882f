#pragma once

// Where the app writes what its crash reports carry: custom values (the latest text of each key) and
// log lines. The app's one sink keeps them on this computer (CrashServiceSink); nothing is sent.

#include <string>

namespace muvelo {

class CrashReporterSink {
public:
    virtual ~CrashReporterSink() = default;
    virtual void setCustomValue(const std::string& value, const std::string& key) = 0;
    virtual void log(const std::string& line) = 0;
};

} // namespace muvelo

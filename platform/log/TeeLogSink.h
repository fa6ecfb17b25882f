#pragma once

#include "platform/log/LogSink.h"

#include <memory>

namespace muvelo::platform::log {

// Every line to both sinks, the first first; dropped only when both drop it.
class TeeLogSink final : public LogSink {
public:
    TeeLogSink(std::shared_ptr<LogSink> first, std::shared_ptr<LogSink> second) noexcept
        : first_(std::move(first)), second_(std::move(second)) {}
    bool write(const Record& record) noexcept override {
        const bool firstKept = first_->write(record);
        const bool secondKept = second_->write(record);
        return firstKept || secondKept;
    }

private:
    std::shared_ptr<LogSink> first_;
    std::shared_ptr<LogSink> second_;
};

} // namespace muvelo::platform::log

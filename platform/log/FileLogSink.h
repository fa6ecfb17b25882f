#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/log/LogSink.h"

namespace muvelo::platform::log {

// Writes the lines stderr would get to a file of the owner's only (0600), which never grows past
// `limit` bytes by much: once a line takes it past, the file becomes `path` + ".1" (replacing the
// one before) and a new one starts. A line that cannot be written is dropped. Only a regular file of
// this user's is written, opened without waiting (a FIFO in its place would hold the process until
// someone read it) and narrowed to 0600 where it was wider; a link, a FIFO or another user's file is
// refused with its reason.
class FileLogSink final : public LogSink {
public:
    static constexpr std::uint64_t defaultLimit = 4 * 1024 * 1024;

    explicit FileLogSink(std::string path, std::uint64_t limit = defaultLimit) noexcept;
    ~FileLogSink() override;
    FileLogSink(const FileLogSink&) = delete;
    FileLogSink& operator=(const FileLogSink&) = delete;

    bool write(const Record& record) noexcept override;
    // Whether the file could be opened at all.
    bool isOpen() const noexcept { return fd_ >= 0; }
    // Why the file was refused, when it was ("it is a FIFO, not a regular file", ...).
    const std::string& refusal() const noexcept { return refusal_; }

private:
    void open() noexcept;

    std::string path_;
    std::uint64_t limit_;
    std::mutex mutex_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::string refusal_;
};

} // namespace muvelo::platform::log

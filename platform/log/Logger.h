#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace muvelo::platform::log {

// The unified log's types. `notice` is the platform's "default" type.
enum class Level : std::uint8_t { debug, info, notice, error, fault };

// "debug", "info", "default", "error" or "fault".
std::string_view levelName(Level level) noexcept;

namespace detail {
struct Category;
}

// A handle for one (subsystem, category). Handles for the same pair share one level gate, made on
// first use and never freed, so copies are cheap and valid for the whole process.
class Logger {
public:
    Logger(std::string_view subsystem, std::string_view category);

    // One relaxed load: callers use it to build info and debug text only when it will be written.
    bool isEnabled(Level level) const noexcept {
        return static_cast<std::uint8_t>(level) >= gate_->load(std::memory_order_relaxed);
    }

    // Writes one public line when the level is enabled, through the process's log writer (see
    // LogWriter.h). Never throws; a line that cannot be written is lost.
    void log(Level level, std::string_view text) const noexcept;

    // Calls makeText only when the level is enabled.
    template <class MakeText>
    void logLazy(Level level, MakeText&& makeText) const noexcept {
        if (!isEnabled(level)) return;
        try {
            const auto& text = makeText();
            write(level, std::string_view(text));
        } catch (...) {
        }
    }

    std::string_view subsystem() const noexcept;
    std::string_view category() const noexcept;

private:
    void write(Level level, std::string_view text) const noexcept;

    const std::atomic<std::uint8_t>* gate_;
    const detail::Category* category_;
};

// A private argument as it may appear in a line: the value itself when MUVELO_LOG_PRIVATE=1,
// else "<private>".
std::string_view privateValue(std::string_view value) noexcept;

} // namespace muvelo::platform::log

/*
 * Keeps one Category per subsystem and name in a registry, and a Logger is just two pointers into
 * it. The level check reads the category's atomic gate without a lock, while making loggers and
 * changing levels take the registry's mutex. Lines that pass go to detail::submit as views of the
 * category's strings; the queue keeps those views, so a Category must never be freed or renamed.
 */
#include "platform/log/Logger.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/LogLevels.h"
#include "platform/log/LogSink.h"
#include "platform/log/LogWriter.h"

namespace muvelo::platform::log {

namespace detail {
struct Category {
    std::string subsystem;
    std::string name;
    std::atomic<std::uint8_t> minimum;
};
} // namespace detail

namespace {

std::uint8_t raw(Level level) { return static_cast<std::uint8_t>(level); }

// Never freed: loggers are used from any thread until the process ends, static destructors included.
struct Registry {
    std::mutex mutex;
    // Held by pointer so that a Category stays in place when the vector grows: loggers keep its
    // raw address.
    std::vector<std::unique_ptr<detail::Category>> categories;
    LevelConfig config;
    // Repeats config.showPrivate so that privateValue can read it without the mutex.
    std::atomic<bool> showPrivate{false};
};

Registry& registry() {
    static Registry* const instance = [] {
        auto* r = new Registry;
        // Runs during the static's initialisation, so readProcessLevels must not make a Logger or
        // call privateValue: either would enter registry() again before it is ready.
        r->config = readProcessLevels().config;
        r->showPrivate.store(r->config.showPrivate, std::memory_order_relaxed);
        return r;
    }();
    return *instance;
}

} // namespace

std::string_view levelName(Level level) noexcept {
    switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::notice: return "default";
    case Level::error: return "error";
    case Level::fault: return "fault";
    }
    return "default";
}

Logger::Logger(std::string_view subsystem, std::string_view category) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& c : r.categories) {
        if (c->subsystem == subsystem && c->name == category) {
            category_ = c.get();
            gate_ = &c->minimum;
            return;
        }
    }
    auto made = std::make_unique<detail::Category>();
    made->subsystem = subsystem;
    made->name = category;
    made->minimum.store(raw(r.config.minimumFor(category)), std::memory_order_relaxed);
    category_ = made.get();
    gate_ = &made->minimum;
    r.categories.push_back(std::move(made));
}

std::string_view Logger::subsystem() const noexcept { return category_->subsystem; }
std::string_view Logger::category() const noexcept { return category_->name; }

void Logger::log(Level level, std::string_view text) const noexcept {
    if (isEnabled(level)) write(level, text);
}

void Logger::write(Level level, std::string_view text) const noexcept {
    detail::submit(Record{category_->subsystem, category_->name, level, text});
}

std::string_view privateValue(std::string_view value) noexcept {
    return registry().showPrivate.load(std::memory_order_relaxed) ? value : std::string_view("<private>");
}

// Config and gates change under the lock the Logger constructor takes, so a category made
// meanwhile is either in the list for the loop below or starts from the new config.
void applyLevels(const LevelConfig& config) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.config = config;
    r.showPrivate.store(config.showPrivate, std::memory_order_relaxed);
    for (const auto& c : r.categories) c->minimum.store(raw(config.minimumFor(c->name)), std::memory_order_relaxed);
}

LevelConfig currentLevels() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.config;
}

std::vector<std::string> reloadLevels() {
    // The levels read are applied even when there are problems; the caller gets those to report.
    LevelReading reading = readProcessLevels();
    applyLevels(reading.config);
    return std::move(reading.problems);
}

} // namespace muvelo::platform::log

#pragma once

// Records the app's unexpected exceptions: those that escape an event handler, a task or the whole
// program. Each gets a small record (name, reason without secrets or the home folder, the call stack
// for the first hundred), is counted and logged at once, and the newest are handed to the crash sink
// under a budget: the first hundred in full, later ones as rate-limited custom values. Usable from any
// thread.

#include "app/health/CrashReporterSink.h"
#include "platform/foundation/Date.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

namespace platform::runtime {
class Clock;
}

struct ObjCExceptionRecord {
    std::int64_t ordinal = 0;
    std::string name;
    std::optional<std::string> reason;
    std::vector<std::string> userInfoKeys;
    std::vector<std::string> frames;
    bool onMainThread = false;
    Date thrownAt;

    // The record's lines: the header, the user-info keys when there are any, one line per frame.
    std::string text() const;
    friend bool operator==(const ObjCExceptionRecord&, const ObjCExceptionRecord&) = default;
};

struct ObjCExceptionRing {
    std::int64_t capacity = 8;
    std::vector<ObjCExceptionRecord> records;
    void append(ObjCExceptionRecord record);
    friend bool operator==(const ObjCExceptionRing&, const ObjCExceptionRing&) = default;
};

class ObjCExceptionRecorder {
public:
    struct Policy {
        std::int64_t maxWrites = 100;
        std::int64_t countEvery = 100;
        double keyInterval = 1.0;
    };
    enum class WritePlan { full, keys, count, nothing };

    // What the redaction of exception reasons takes out (proxy hosts, ports and credentials); the crash
    // context hands in one made over the stored proxies.
    class ReasonRedactor {
    public:
        virtual ~ReasonRedactor() = default;
        virtual std::string redact(const std::string& text) const = 0;
    };

    // What was thrown, as far as the recorder reads it.
    struct Thrown {
        std::string name;
        std::optional<std::string> reason;
        std::vector<std::string> userInfoKeys;
    };

    // The app's, over the system clock and the user's home folder.
    static std::shared_ptr<ObjCExceptionRecorder> makeLive();
    ObjCExceptionRecorder(Policy policy, std::int64_t maxFrames, platform::runtime::Clock& clock, std::string homeFolder);

    // Records the exceptions that end the program (through std::terminate) on `recorder`, which the
    // process's terminate handler keeps from then on; the earlier terminate handler runs after. The
    // errors of the app's tasks that nothing awaits are recorded on it too, and the program goes on.
    // Later calls do nothing.
    static void install(std::shared_ptr<ObjCExceptionRecorder> recorder);
    // Records one exception; `onMainThread` as the thrower saw it.
    void record(const Thrown& thrown, bool onMainThread);
    // The exception held by `error`, named by its type.
    void record(const std::exception_ptr& error, bool onMainThread);
    void setRedactor(std::shared_ptr<const ReasonRedactor> redactor);
    // Writes the records still in the ring that were never written, then every new one.
    void attachSink(std::shared_ptr<CrashReporterSink> sink);
    // The section of the diagnostics report; empty text when nothing was recorded.
    std::string report() const;

    std::int64_t count() const;
    ObjCExceptionRing ring() const;
    // The reason as recorded: redacted, the home folder as "~", at most 512 characters and 1000 bytes.
    std::optional<std::string> sanitized(const std::optional<std::string>& reason,
                                         const std::shared_ptr<const ReasonRedactor>& redactor) const;

private:
    WritePlan planFor(const ObjCExceptionRecord& record);
    void apply(const ObjCExceptionRecord& record, WritePlan plan, CrashReporterSink& sink) const;

    const Policy policy_;
    const std::int64_t maxFrames_;
    platform::runtime::Clock& clock_;
    const std::string homeFolder_;

    mutable std::mutex mutex_;
    ObjCExceptionRing ring_;
    std::shared_ptr<const ReasonRedactor> redactor_;
    std::int64_t count_ = 0;
    std::int64_t writtenThrough_ = 0;
    std::optional<Date> lastKeysWrite_;
    std::shared_ptr<CrashReporterSink> sink_;
};

} // namespace muvelo

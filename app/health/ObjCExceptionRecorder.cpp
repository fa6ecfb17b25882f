/*
 * Records exceptions that end the process or that a task left unobserved, keeps the newest in a
 * ring and forwards them to a crash reporter sink. Both hooks lead to `record`, which names the
 * type, cleans the reason, numbers the record and decides under `mutex_` how much of it to write.
 * The sink is called after the lock is released. Records made before a sink exists stay in the
 * ring until `attachSink` hands them over.
 */
#include "app/health/ObjCExceptionRecorder.h"

#include "app/shell/AppLog.h"
#include "platform/foundation/InternetDate.h"
#include "platform/log/LogWriter.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Task.h"
#include "platform/system/CallStack.h"
#include "platform/system/FileRead.h"

#include <algorithm>
#include <cmath>
#include <cxxabi.h>
#include <typeinfo>

namespace muvelo {

namespace {

// Both limits hold and the first one reached cuts the text: 512 ASCII characters take 512 bytes,
// while two-byte characters stop at 500. The ellipsis comes on top.
constexpr std::size_t reasonMaximumCharacters = 512;
constexpr std::size_t reasonMaximumBytes = 1000;

// Marks a thread while it records, so that an exception thrown meanwhile is not recorded again.
thread_local bool recordingOnThisThread = false;

// Guards the three hook variables below. The handlers copy what they need and let go before
// recording.
std::mutex exceptionHookMutex;
bool exceptionHookInstalled = false;
std::terminate_handler previousTerminateHandler = nullptr;
// The installed recorder; never freed, since the handler may run while the process's objects are
// being destroyed.
std::shared_ptr<ObjCExceptionRecorder>* hookedRecorder = nullptr;

[[noreturn]] void recordingTerminateHandler() {
    std::terminate_handler previous = nullptr;
    std::shared_ptr<ObjCExceptionRecorder> recorder;
    {
        std::lock_guard lock(exceptionHookMutex);
        previous = previousTerminateHandler;
        if (hookedRecorder) recorder = *hookedRecorder;
    }
    // `std::terminate` can also run with no exception in flight; then there is nothing to record.
    if (std::exception_ptr error = std::current_exception(); error && recorder)
        recorder->record(error, platform::system::onMainThread());
    // The log writes off this thread: what was logged up to the end must not go with the process.
    platform::log::flush();
    // A previous handler is expected not to return; the abort covers the case that there is none
    // or that it does.
    if (previous != nullptr) previous();
    std::abort();
}

// An error a task of the app ended with, which nothing awaited: recorded, and the program goes on.
void recordUnobservedTaskError(std::exception_ptr error) noexcept {
    std::shared_ptr<ObjCExceptionRecorder> recorder;
    {
        std::lock_guard lock(exceptionHookMutex);
        if (hookedRecorder) recorder = *hookedRecorder;
    }
    if (!recorder || recordingOnThisThread) return;
    // The function is `noexcept`, so an error escaping from the recording would end the program.
    try {
        recorder->record(error, platform::system::onMainThread());
    } catch (...) {
    }
}

// Length of a UTF-8 character from its first byte: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A
// stray continuation byte counts as 1, so the caller's loop always advances.
std::size_t exceptionUtf8Length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 1;
}

// Tells whether a folder name goes on after a match, so that a longer name beginning with the home
// folder's text is not taken for it.
bool exceptionPathContinues(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

} // namespace

std::string ObjCExceptionRecord::text() const {
    std::string lines = "objc-exception #" + std::to_string(ordinal) + " " + name + " on " +
                        (onMainThread ? "main" : "background") + " thread: " + reason.value_or("(no reason)");
    if (!userInfoKeys.empty()) {
        lines += "\n  userInfo keys: ";
        for (std::size_t i = 0; i < userInfoKeys.size(); ++i) lines += (i ? ", " : "") + userInfoKeys[i];
    }
    for (std::size_t i = 0; i < frames.size(); ++i) lines += "\n  " + std::to_string(i) + "  " + frames[i];
    return lines;
}

// Drops the oldest records from the front. The size is made signed so that a ring below capacity
// gives a negative excess instead of a huge one.
void ObjCExceptionRing::append(ObjCExceptionRecord record) {
    records.push_back(std::move(record));
    const auto excess = static_cast<std::int64_t>(records.size()) - capacity;
    if (excess > 0) records.erase(records.begin(), records.begin() + excess);
}

std::shared_ptr<ObjCExceptionRecorder> ObjCExceptionRecorder::makeLive() {
    return std::make_shared<ObjCExceptionRecorder>(Policy{}, 48, platform::runtime::Clock::system(), platform::system::homeFolder());
}

ObjCExceptionRecorder::ObjCExceptionRecorder(Policy policy, std::int64_t maxFrames, platform::runtime::Clock& clock,
                                             std::string homeFolder)
    : policy_(policy), maxFrames_(maxFrames), clock_(clock), homeFolder_(std::move(homeFolder)) {}

// The first call wins for the life of the process; a recorder passed later is ignored.
void ObjCExceptionRecorder::install(std::shared_ptr<ObjCExceptionRecorder> recorder) {
    std::lock_guard lock(exceptionHookMutex);
    if (exceptionHookInstalled) return;
    exceptionHookInstalled = true;
    hookedRecorder = new std::shared_ptr<ObjCExceptionRecorder>(std::move(recorder));
    // The lock is still held here, so a thread that terminates before the old handler is stored
    // waits for it in the new one.
    previousTerminateHandler = std::set_terminate(recordingTerminateHandler);
    platform::runtime::setUnobservedTaskErrorHandler(&recordUnobservedTaskError);
}

namespace {

// Must be called inside a catch block, else it returns "unknown". A name that cannot be demangled
// is used as it is.
std::string currentExceptionTypeName() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown";
    int status = 0;
    char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = status == 0 && readable != nullptr ? readable : type->name();
    // `__cxa_demangle` allocates with `malloc`, so the buffer goes back through `free`, which
    // accepts null.
    std::free(readable);
    return name;
}

// Clears the thread's recording mark however the recording ends.
struct RecordingMark {
    RecordingMark() { recordingOnThisThread = true; }
    ~RecordingMark() { recordingOnThisThread = false; }
    RecordingMark(const RecordingMark&) = delete;
    RecordingMark& operator=(const RecordingMark&) = delete;
};

} // namespace

// Throws the error again to learn its type and message. Anything not derived from `std::exception`
// is recorded by type name without a reason.
void ObjCExceptionRecorder::record(const std::exception_ptr& error, bool onMainThread) {
    if (!error) return;
    Thrown thrown;
    // The type is readable only while a handler of the exception runs.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        thrown.name = currentExceptionTypeName();
        thrown.reason = e.what();
    } catch (...) {
        thrown.name = currentExceptionTypeName();
    }
    record(thrown, onMainThread);
}

void ObjCExceptionRecorder::setRedactor(std::shared_ptr<const ReasonRedactor> redactor) {
    std::lock_guard lock(mutex_);
    redactor_ = std::move(redactor);
}

// The order matters: the redactor sees the whole reason, the home folder is shortened next, and
// the cut comes last so that it cannot split a path before it is replaced.
std::optional<std::string> ObjCExceptionRecorder::sanitized(const std::optional<std::string>& reason,
                                                            const std::shared_ptr<const ReasonRedactor>& redactor) const {
    if (!reason || reason->empty()) return std::nullopt;
    std::string text = redactor ? redactor->redact(*reason) : *reason;
    // A home folder of "/" is left out, as it would match every slash.
    if (homeFolder_.size() > 1 && text.find(homeFolder_) != std::string::npos) {
        std::string replaced;
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t found = text.find(homeFolder_, at);
            if (found == std::string::npos) break;
            const std::size_t after = found + homeFolder_.size();
            replaced.append(text, at, found - at);
            // With the home folder "/home/u", "/home/u/log" becomes "~/log" while "/home/u2/log"
            // stays as it is.
            if (after < text.size() && exceptionPathContinues(text[after])) {
                replaced += homeFolder_;
            } else {
                replaced += "~";
            }
            at = after;
        }
        replaced.append(text, at, std::string::npos);
        text = std::move(replaced);
    }
    std::size_t bytes = 0;
    std::size_t characters = 0;
    while (bytes < text.size() && characters < reasonMaximumCharacters) {
        // Clamped to the bytes left, for a text that ends in the middle of a character.
        const std::size_t length = std::min(exceptionUtf8Length(static_cast<unsigned char>(text[bytes])), text.size() - bytes);
        // Stops before a character that would cross the limit, so none is split by it.
        if (bytes + length > reasonMaximumBytes) break;
        bytes += length;
        ++characters;
    }
    if (bytes < text.size()) text = text.substr(0, bytes) + "…";
    return text;
}

// Call with `mutex_` held, as it reads `lastKeysWrite_`. The first `maxWrites` records are written
// in full; after that the keys are refreshed once per interval, and in between the count alone at
// multiples of `countEvery`. With 5, 60 and 100, record 6 made 10 after the last key write gives
// nothing, and record 200 just as soon gives the count.
ObjCExceptionRecorder::WritePlan ObjCExceptionRecorder::planFor(const ObjCExceptionRecord& record) {
    if (record.ordinal <= policy_.maxWrites) return WritePlan::full;
    // The absolute value lets a wall clock set far back still trigger a write.
    if (!lastKeysWrite_ || std::fabs(record.thrownAt.timeIntervalSince(*lastKeysWrite_)) >= policy_.keyInterval)
        return WritePlan::keys;
    if (policy_.countEvery > 0 && record.ordinal % policy_.countEvery == 0) return WritePlan::count;
    return WritePlan::nothing;
}

void ObjCExceptionRecorder::apply(const ObjCExceptionRecord& record, WritePlan plan, CrashReporterSink& sink) const {
    const auto writeValues = [&record, &sink] {
        sink.setCustomValue(record.name, "objc_exception_name");
        sink.setCustomValue(record.reason.value_or(""), "objc_exception_reason");
        sink.setCustomValue(record.onMainThread ? "main" : "background", "objc_exception_thread");
        sink.setCustomValue(internetdate::format(record.thrownAt, internetdate::Form::internetMilliseconds),
                            "objc_exception_at");
        sink.setCustomValue(std::to_string(record.ordinal), "objc_exception_count");
    };
    switch (plan) {
    case WritePlan::full:
        writeValues();
        sink.log(record.text());
        break;
    case WritePlan::keys: writeValues(); break;
    case WritePlan::count: sink.setCustomValue(std::to_string(record.ordinal), "objc_exception_count"); break;
    case WritePlan::nothing: break;
    }
}

void ObjCExceptionRecorder::record(const Thrown& thrown, bool onMainThread) {
    std::int64_t before = 0;
    {
        std::lock_guard lock(mutex_);
        // An early look that only decides whether the call stack is worth taking. Two threads may
        // both pass it; the plan made later from the real ordinal decides what is written.
        before = count_;
    }
    std::vector<std::string> frames;
    if (before < policy_.maxWrites && maxFrames_ > 1)
        frames = platform::system::describedCallStack(static_cast<std::size_t>(maxFrames_ - 1));
    const Date thrownAt = clock_.wallNow();
    // Must come before the mark is made: a nested call's mark would clear the flag on leaving
    // while the outer recording still runs.
    if (recordingOnThisThread) return;
    const RecordingMark mark;
    std::shared_ptr<const ReasonRedactor> redactor;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and used outside it, so a redactor replaced meanwhile stays alive
        // until this recording is done.
        redactor = redactor_;
    }
    ObjCExceptionRecord made;
    made.name = thrown.name;
    made.reason = sanitized(thrown.reason, redactor);
    made.userInfoKeys = thrown.userInfoKeys;
    std::sort(made.userInfoKeys.begin(), made.userInfoKeys.end());
    made.frames = std::move(frames);
    made.onMainThread = onMainThread;
    made.thrownAt = thrownAt;
    WritePlan plan = WritePlan::nothing;
    std::shared_ptr<CrashReporterSink> sink;
    {
        std::lock_guard lock(mutex_);
        // Number and ring entry are made under one lock, so the ring stays in ordinal order, which
        // `attachSink` relies on.
        made.ordinal = ++count_;
        ring_.append(made);
        // With no sink `writtenThrough_` stays put, which marks the record as still to be handed
        // over.
        if (sink_) {
            writtenThrough_ = made.ordinal;
            plan = planFor(made);
            if (plan == WritePlan::full || plan == WritePlan::keys) lastKeysWrite_ = made.thrownAt;
            sink = sink_;
        }
    }
    AppLog::general().info("objc-exception #" + std::to_string(made.ordinal) + " " + made.name + ": " +
                           made.reason.value_or("(no reason)"));
    if (sink) apply(made, plan, *sink);
}

void ObjCExceptionRecorder::attachSink(std::shared_ptr<CrashReporterSink> sink) {
    std::vector<std::pair<ObjCExceptionRecord, WritePlan>> pending;
    {
        std::lock_guard lock(mutex_);
        sink_ = sink;
        for (const ObjCExceptionRecord& record : ring_.records) {
            // Skips what an earlier sink was already given. If three records were made before the
            // first sink, `writtenThrough_` is 0 and all three are planned, oldest first.
            if (record.ordinal <= writtenThrough_) continue;
            const WritePlan plan = planFor(record);
            if (plan == WritePlan::full || plan == WritePlan::keys) lastKeysWrite_ = record.thrownAt;
            pending.emplace_back(record, plan);
        }
        // Set before the lock is released, so a second `attachSink` does not plan the same records
        // again.
        if (!pending.empty()) writtenThrough_ = pending.back().first.ordinal;
    }
    if (!sink) return;
    for (const auto& [record, plan] : pending) apply(record, plan, *sink);
}

// Copies under the lock and formats outside it. The total may exceed the records shown: 120
// exceptions with 20 left in the ring read "120 (newest 20 shown)". Without any, the text is
// empty.
std::string ObjCExceptionRecorder::report() const {
    std::int64_t count = 0;
    std::vector<ObjCExceptionRecord> records;
    {
        std::lock_guard lock(mutex_);
        count = count_;
        records = ring_.records;
    }
    if (count < 1) return "";
    std::string text = "== Objective-C exceptions in this process: " + std::to_string(count) + " (newest " +
                       std::to_string(records.size()) + " shown) ==\n";
    for (const ObjCExceptionRecord& record : records) text += record.text() + "\n";
    return text;
}

std::int64_t ObjCExceptionRecorder::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

// Returns a copy, which later recordings do not change.
ObjCExceptionRing ObjCExceptionRecorder::ring() const {
    std::lock_guard lock(mutex_);
    return ring_;
}

} // namespace muvelo

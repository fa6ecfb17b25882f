#pragma once

// The content filter's say on a queued first packet: the applied filter settings pick allow, drop or
// "ask the filter", and the filter's answer is awaited for a bounded time only, so a filter that hangs
// cannot hold the packet queue.

#include "platform/provider/FilterDataProvider.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace muvelo::platform::capture {

struct FilterQueueGateOptions {
    // The running content filter, or null: flows the settings leave to it are allowed.
    std::function<std::shared_ptr<provider::FilterDataProviderBase>()> filter;
    // How long a packet waits for the filter's answer; later, the flow is allowed (or dropped, below).
    std::chrono::milliseconds deadline{1000};
    // Threads that call the filter; when every one is held by a late call, flows are allowed at once.
    std::size_t callers = 4;
    // Whether a flow whose answer came too late is dropped rather than allowed; empty: allowed.
    std::function<bool()> dropsWhenLate;
};

// Whether the kill switch holds the program of a flow the filter was asked about, whether or not the
// proxy serves at the moment (none: it cannot be told).
using FilterHoldQuestion = std::function<std::optional<bool>(const provider::FilterSocketFlow&)>;

class FilterQueueGate {
public:
    // `holds`, when given, is asked on the caller's thread right after the filter, within the same
    // deadline; it may be called after the gate is gone.
    explicit FilterQueueGate(FilterQueueGateOptions options, FilterHoldQuestion holds = {});
    // Leaves calls still under way to finish on their own.
    ~FilterQueueGate();
    FilterQueueGate(const FilterQueueGate&) = delete;
    FilterQueueGate& operator=(const FilterQueueGate&) = delete;

    // None: every flow is allowed without asking.
    void setSettings(const std::optional<provider::FilterSettings>& settings);
    bool enabled() const;

    // Whether `flow` is dropped. Safe on many threads at once.
    bool drops(const provider::FilterSocketFlow& flow);

    struct Answer {
        bool drop = false;
        // What the hold question said; none when it was not asked (the settings decided, or the answer came
        // too late) or could not tell.
        std::optional<bool> held;
    };
    Answer decide(const provider::FilterSocketFlow& flow);

    struct Shared;

private:
    bool lateVerdict() const;

    FilterQueueGateOptions options_;
    std::shared_ptr<Shared> shared_;
};

} // namespace muvelo::platform::capture

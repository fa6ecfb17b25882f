/*
 * Gathers the page and the extension state from the first moment they are reported and mirrors
 * them to the sink once it is attached. Whatever arrives during the delay waits in page_ and
 * state_; attachSink then writes both, and later changes go straight through.
 */
#include "app/health/CrashContext.h"

#include "platform/runtime/Task.h"

namespace muvelo {

std::string CrashContext::stateName(const ExtensionState& state) {
    const std::string_view name = ExtensionState::caseName(state.kind());
    return name.empty() ? "unknown" : std::string(name);
}

void CrashContext::refreshRedaction() {
    if (services_.recorder && services_.redaction) services_.recorder->setRedactor(services_.redaction->currentRedactor());
}

void CrashContext::start(Services services, const MainActor& actor) {
    if (started_) return;
    started_ = true;
    services_ = std::move(services);
    refreshRedaction();
    if (services_.harvester) services_.harvester->harvest();
    CrashContext* self = this;
    std::weak_ptr<bool> alive = alive_;
    platform::runtime::Clock* clock = &actor.clock();
    platform::runtime::Task<void>::spawn(actor.executor(), [self, alive, clock]() -> asio::awaitable<void> {
        try {
            co_await platform::runtime::sleepFor(platform::runtime::Seconds(sinkDelaySeconds),
                                                 platform::runtime::ClockKind::continuous, *clock);
        } catch (...) {
            // A wait cut short attaches all the same.
        }
        // The context may have gone during the wait, so self is not touched before this check; the
        // clock, used earlier, is reached by its own pointer.
        if (alive.expired()) co_return;
        if (self->services_.recorder && self->services_.sink) self->services_.recorder->attachSink(self->services_.sink);
        self->attachSink();
    });
}

void CrashContext::attachSink() {
    sink_ = services_.sink;
    if (!sink_) return;
    if (page_) sink_->setCustomValue(*page_, "page");
    // The state known now, as a subscription made at this moment would deliver it first.
    if (state_) sink_->setCustomValue(stateName(*state_), "extension_state");
}

void CrashContext::setPage(std::string page) {
    page_ = std::move(page);
    if (sink_) sink_->setCustomValue(*page_, "page");
}

void CrashContext::extensionStateChanged(const ExtensionState& state) {
    if (state_ && *state_ == state) return;
    state_ = state;
    if (sink_) sink_->setCustomValue(stateName(state), "extension_state");
    // A new state also renews the recorder's redactor, whether or not a sink is attached; a
    // repeated state has returned above without doing so.
    refreshRedaction();
}

} // namespace muvelo

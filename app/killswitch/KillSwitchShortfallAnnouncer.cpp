/*
 * Holds reported shortfalls until the extension's state is known, then has decide() judge each
 * against fresh readings from the sources. What the user is told therefore comes from the current
 * shortfall, while the reported one serves only the log.
 */
#include "app/killswitch/KillSwitchShortfallAnnouncer.h"

#include "app/shell/AppLogMessages.h"

namespace muvelo {

namespace {

std::string_view shortfallCauseName(KillSwitchShortfall::Cause cause) {
    switch (cause) {
    case KillSwitchShortfall::Cause::filterOff: return "filterOff";
    case KillSwitchShortfall::Cause::filterMissing: return "filterMissing";
    case KillSwitchShortfall::Cause::unanswered: return "unanswered";
    }
    return "filterMissing";
}

} // namespace

std::string killSwitchShortfallDetails(KillSwitchShortfall::Cause cause, int apps) {
    // Handled apart because silence does not prove that apps can connect, so the text claims only
    // that nothing confirms the hold.
    if (cause == KillSwitchShortfall::Cause::unanswered) {
        return "MuveloCore did not answer for the content filter; nothing confirms that it holds the " + std::to_string(apps) +
               " apps with Kill Switch on while the proxy is not running";
    }
    return std::string("The content filter is ") +
           (cause == KillSwitchShortfall::Cause::filterMissing ? "not installed" : "turned off") + "; " +
           std::to_string(apps) + " apps with Kill Switch on can connect while the proxy is not running";
}

const char* killSwitchShortfallTitle(KillSwitchShortfall::Cause cause) {
    return cause == KillSwitchShortfall::Cause::unanswered ? "Kill Switch Not Confirmed" : "Kill Switch Not in Effect";
}

void KillSwitchShortfallAnnouncer::announce(KillSwitchShortfall shortfall) {
    if (sources_.stateKnown()) {
        decide(shortfall);
        return;
    }
    // With eight waiting, a ninth pushes out the oldest.
    if (waiting_.size() >= maximumWaiting) waiting_.erase(waiting_.begin());
    waiting_.push_back(shortfall);
}

void KillSwitchShortfallAnnouncer::stateBecameKnown() {
    std::vector<KillSwitchShortfall> ready;
    // Swapped out first, so that an announcement arriving during the loop cannot change the vector
    // being walked.
    ready.swap(waiting_);
    for (const KillSwitchShortfall& shortfall : ready) decide(shortfall);
}

void KillSwitchShortfallAnnouncer::decide(const KillSwitchShortfall& reported) {
    const ExtensionState state = sources_.extensionState();
    const std::optional<KillSwitchShortfall> current = sources_.currentShortfall();
    const bool extensionThere = state.is(ExtensionState::installed) || state.is(ExtensionState::starting) ||
                                state.is(ExtensionState::running) || state.is(ExtensionState::stopping);
    // If filterOff was reported for 3 apps but the sources now give filterMissing for 5, the entry
    // and notice say "not installed" and 5.
    if (extensionThere && current) {
        sources_.record(*current, killSwitchShortfallDetails(current->cause, current->apps));
        sources_.notify(*current);
        return;
    }
    AppLogMessages::killSwitchShortfallNotAnnounced(shortfallCauseName(reported.cause), reported.apps, state.description());
}

} // namespace muvelo

#pragma once

// Tells the user, with an activity entry and a notice, that rules want the kill switch while the content
// filter that enforces it is missing or off; only once the extension's state is known, and only when the
// extension is there and the shortfall is still current. Otherwise one log line says why it was not
// announced. Main actor only.

#include "app/extension/ExtensionState.h"
#include "app/killswitch/KillSwitchCoordinator.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

// "The content filter is turned off; 3 apps with Kill Switch on can connect while the proxy is not running"
std::string killSwitchShortfallDetails(KillSwitchShortfall::Cause cause, int apps);
// "Kill Switch Not in Effect"; for a silent MuveloCore "Kill Switch Not Confirmed". The source language.
const char* killSwitchShortfallTitle(KillSwitchShortfall::Cause cause);

class KillSwitchShortfallAnnouncer {
public:
    class Sources {
    public:
        virtual ~Sources() = default;
        virtual bool stateKnown() = 0;
        virtual ExtensionState extensionState() = 0;
        // The coordinator's shortfall now.
        virtual std::optional<KillSwitchShortfall> currentShortfall() = 0;
        // The warning activity entry titled for the shortfall's cause ("Kill Switch Not in Effect").
        virtual void record(const KillSwitchShortfall& shortfall, const std::string& details) = 0;
        virtual void notify(const KillSwitchShortfall& shortfall) = 0;
    };

    // Announcements that wait for a known state; more are folded into the newest, which re-reads the
    // current shortfall anyway.
    static constexpr std::size_t maximumWaiting = 8;

    explicit KillSwitchShortfallAnnouncer(Sources& sources) : sources_(sources) {}

    // The coordinator found a shortfall.
    void announce(KillSwitchShortfall shortfall);
    // The extension manager has read the state (or will never): the waiting announcements go ahead.
    void stateBecameKnown();
    std::size_t waiting() const noexcept { return waiting_.size(); }

private:
    void decide(const KillSwitchShortfall& reported);

    Sources& sources_;
    std::vector<KillSwitchShortfall> waiting_;
};

} // namespace muvelo

#pragma once

// The four things the kill switch does with the content-filter configuration: read it, install it
// enabled with a copy of the routing, bring that copy up to date and remove it. Every step but the
// save of an install is time-limited by the budget; copies are numbered, carry no secret, and a write
// that would change nothing is skipped.

#include "app/killswitch/KillSwitchFilterSystem.h"

#include <cstdint>

namespace muvelo {

// What an automatic restore did: tried to put the filter back, or left it alone.
enum class KillSwitchAutoRestore { install, leave };

// Whether the user once let the filter in. Callable from any thread.
class KillSwitchConsentMemory {
public:
    virtual ~KillSwitchConsentMemory() = default;
    virtual bool isRecorded() = 0;
    virtual void record() = 0;
};

// The consent kept in the standard user defaults under "KillSwitchFilterAllowedOnce"; never cleared.
class UserDefaultsConsentMemory final : public KillSwitchConsentMemory {
public:
    static constexpr const char* key = "KillSwitchFilterAllowedOnce";
    bool isRecorded() override;
    void record() override;
};

// The time-out a bounded wait of `seconds` has: the seconds when finite and positive (at most the
// largest the platform's timers take), at once otherwise.
double boundedStepDelay(double seconds);

class KillSwitchConfigurationService {
public:
    struct Removal {
        bool removed = false;
        KillSwitchFilterRecord after;
        friend bool operator==(const Removal&, const Removal&) = default;
    };

    struct Rewrite {
        enum class Kind { unchanged, rewritten, notInstalled };
        Kind kind = Kind::notInstalled;
        // For unchanged and rewritten: the state read before any write.
        KillSwitchFilterState state = KillSwitchFilterState::notInstalled;
        // For rewritten.
        std::int64_t revision = 0;
        friend bool operator==(const Rewrite&, const Rewrite&) = default;
    };

    // `system` outlives the service.
    KillSwitchConfigurationService(KillSwitchFilterSystem& system, double budget) : system_(&system), budget_(budget) {}

    KillSwitchFilterSystem& system() const noexcept { return *system_; }
    double budget() const noexcept { return budget_; }

    asio::awaitable<KillSwitchFilterRecord> load() const;
    // Saves the filter enabled with a copy of `routing` (the save waits as long as the system does)
    // and answers the record read back.
    asio::awaitable<KillSwitchFilterRecord> install(RoutingConfiguration routing) const;
    // Brings an installed filter's copy up to date, its enabled flag unchanged.
    asio::awaitable<Rewrite> rewrite(RoutingConfiguration routing) const;
    asio::awaitable<Removal> remove() const;

    // The copy the filter gets of `routing`: its proxies without any secret.
    static RoutingConfiguration filterCopy(const RoutingConfiguration& routing);

private:
    asio::awaitable<void> boundedSave(KillSwitchFilterSave save) const;
    asio::awaitable<void> boundedRemove() const;

    KillSwitchFilterSystem* system_;
    double budget_;
};

} // namespace muvelo

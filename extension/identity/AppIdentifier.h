#pragma once

// Turns a flow's audit token into an app identity: the executable, the bundle identifier, the
// script an interpreter runs, and the app the process works for. Identities are cached by token;
// the holder lookup finds who now holds a connection whose maker cannot be identified.

#include "extension/identity/AppIdentity.h"
#include "extension/identity/ConnectionHolder.h"
#include "extension/identity/SenderIdentity.h"
#include "platform/foundation/Bytes.h"
#include "platform/runtime/Actor.h"
#include "platform/system/Bundle.h"
#include "shared/runtime/LRUCache.h"
#include "shared/runtime/LogThrottle.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace muvelo {

using ProcessIDValue = platform::system::ProcessID;

// The process id at byte offset 20; 0 for a token under 24 bytes.
std::int32_t auditTokenPID(std::span<const std::uint8_t> auditToken);
// The standardised executable path of the token's process; none for a token under 24 bytes, a pid
// below 1, or a failed lookup.
std::optional<std::string> auditTokenExecutablePath(std::span<const std::uint8_t> auditToken);
std::optional<std::string> executablePathOfPID(std::int32_t pid);

namespace platform::provider {
class AppProxyFlow;
}

// The identity of a flow's sender as it was read when the flow began: the flow's later decisions
// take it rather than reading the process again, which may have ended since (a program that sends
// and exits, whose bytes are still on their way). None when nothing was read.
void attachSenderIdentity(platform::provider::AppProxyFlow& flow, std::shared_ptr<const LabelledIdentity> identity);
std::shared_ptr<const LabelledIdentity> attachedSenderIdentity(const platform::provider::AppProxyFlow& flow);

class AppIdentifier : public platform::runtime::Actor {
public:
    static constexpr std::size_t identityCapacity = 256;
    static constexpr std::size_t holderCapacity = 64;

    struct HolderKey {
        Bytes maker;
        ConnectionHolder::Destination destination;
        std::optional<ConnectionHolder::Destination> appEnd;
        friend bool operator==(const HolderKey&, const HolderKey&) = default;
    };
    struct HolderKeyHash {
        std::size_t operator()(const HolderKey& key) const noexcept;
    };
    struct HolderSubject {
        std::string executablePath;
        std::optional<std::string> scriptPath;
        std::optional<std::string> bundleID;
        std::optional<HostIdentity> host;
        friend bool operator==(const HolderSubject&, const HolderSubject&) = default;
    };
    struct HolderResolution {
        enum class Kind { holder, ambiguous, inconclusive, none };
        Kind kind = Kind::none;
        std::optional<AppIdentity> identity; // holder
        std::vector<std::int32_t> pids;      // holder, ambiguous
        std::string reason;                  // inconclusive
        friend bool operator==(const HolderResolution&, const HolderResolution&) = default;
    };

    // What the identifier reads of the system.
    struct Sources {
        const platform::system::ProcessTable* table = &platform::system::ProcessTable::system();
        // Required, both.
        const platform::system::BundleSource* bundles = nullptr;
        const SenderIdentity* sender = nullptr;
        // The signing identifier of a live process; empty when the system has no such lookup.
        std::function<std::optional<std::string>(std::int32_t pid)> signingIdentifierOfPID;
        // The code-signing lookup by audit token: the status of finding the guest code.
        std::function<std::int32_t(const Bytes& auditToken)> guestCodeStatus;
        ConnectionHolder::Sources holderScan;
        std::int32_t ownPID = 0;
        platform::runtime::Clock* clock = &platform::runtime::Clock::system();
    };

    // The system's processes, bundles, code signing and connection holders, over `sender`, which
    // must outlive the identifier.
    static Sources liveSources(const SenderIdentity& sender, const platform::system::BundleSource& bundles);
    // Its work runs on `target`.
    AppIdentifier(Sources sources, asio::any_io_executor target);

    // The one entry for flows: from the cache, else resolved on the identifier's queue.
    asio::awaitable<std::optional<AppIdentity>> identify(Bytes auditToken, std::optional<std::string> signingIdentifier);
    // The same, as the cache shares it: the flow path's entry, which copies no text.
    asio::awaitable<std::shared_ptr<const LabelledIdentity>> identifyLabelled(Bytes auditToken,
                                                                           std::optional<std::string> signingIdentifier);
    // The same in the caller's context, at once: for a flow's first look, while the process that sent
    // it surely runs (nothing of it can be read once it has ended). Cached as identify caches.
    std::shared_ptr<const LabelledIdentity> identifyNow(std::span<const std::uint8_t> auditToken,
                                                        const std::optional<std::string>& signingIdentifier);
    // The cached identity of a token, without resolving.
    std::optional<AppIdentity> cachedIdentity(std::span<const std::uint8_t> auditToken);
    std::shared_ptr<const LabelledIdentity> cachedLabelledIdentity(std::span<const std::uint8_t> auditToken);
    // Runs in the caller's context; reads no cache.
    std::optional<AppIdentity> identifyProcess(std::int32_t pid, const std::optional<std::string>& signingIdentifier) const;
    std::optional<HostIdentity> responsibleHost(std::int32_t pid) const;
    // The identifier of the installed app (desktop entry, Flatpak, Snap) whose program `pid` runs from
    // `executablePath`, outside any bundle folder; none: no installed app starts it.
    std::optional<std::string> installedAppIdentifier(std::int32_t pid, const std::string& executablePath) const;
    std::optional<AppIdentity> secCodeIdentity(const Bytes& auditToken) const;

    // Who now holds a connection to `destination` that `maker` opened (the socket at `appEnd`, when
    // the flow names its app's end); the scan and the identifications run in the caller's context, the
    // answer is cached per maker, destination and end.
    asio::awaitable<HolderResolution> lookUpHolder(Bytes maker, ConnectionHolder::Destination destination,
                                                   std::optional<ConnectionHolder::Destination> appEnd = std::nullopt);
    HolderResolution resolveHolders(const ConnectionHolder::ScanOutcome& outcome) const;
    static std::optional<HolderSubject> sharedHolderSubject(const std::vector<HolderSubject>& candidates);

    std::size_t cachedIdentityCount();

private:
    std::optional<AppIdentity> resolveIdentity(const Bytes& auditToken, const std::optional<std::string>& signing);
    void noteResolveFailure();

    Sources sources_;
    std::mutex cacheLock_;
    // Keyed by the token's bytes; looked up through a view of the flow's own token.
    LRUStore<std::string, std::shared_ptr<const LabelledIdentity>, LRUStringKeyHash, std::equal_to<>> cache_{identityCapacity};
    std::mutex holderLock_;
    LRUStore<HolderKey, HolderResolution, HolderKeyHash> holderCache_{holderCapacity};
    LogThrottle totalFailureLogThrottle_;
    mutable std::atomic<bool> hasLoggedResponsibleProcessUnavailable_{false};
};

} // namespace muvelo

#pragma once

// The diagnostics collector's providers as the running app builds them: its store, the extension
// manager, the user defaults, the store's break watch and this computer's network.

#include "app/diagnostics/LiveDiagnosticProviders.h"
#include "app/store/ModelContainer.h"

#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class ExtensionManager;
class KeychainService;
class LaunchServices;
class MainActor;
class VLESSEncryptionSessions;
class TLSClientIdentityCache;

// The facts and the providers that read them; the providers stay valid while this lives.
struct DiagnosticsProvidersWiring {
    std::shared_ptr<ModelContainer> store; // kept while the providers read its main context
    std::unique_ptr<LiveDiagnosticSystemFacts> facts;
    std::unique_ptr<LiveDiagnosticProviders> providers;
};

// `store` is the configuration store's container (none while none is open); `keychain` reads the
// passwords its rows keep in the secret store; `exceptions` (which outlives the wiring) the app's
// recorded exceptions; `vlessSessions` where the probes keep their VLESS encryption tickets,
// `tlsIdentities` where they build their client identities; `backupsFolder` where the automatic
// backups are kept, none while unknown.
DiagnosticsProvidersWiring makeDiagnosticsProviders(ExtensionManager& manager, KeychainService& keychain,
                                                    const ObjCExceptionRecorder& exceptions,
                                                    std::shared_ptr<VLESSEncryptionSessions> vlessSessions,
                                                    std::shared_ptr<TLSClientIdentityCache> tlsIdentities,
                                                    std::shared_ptr<ModelContainer> store,
                                                    LaunchServices& services, const MainActor& actor,
                                                    std::optional<std::string> backupsFolder);

} // namespace muvelo

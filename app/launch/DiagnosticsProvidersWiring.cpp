#include "app/launch/DiagnosticsProvidersWiring.h"

#include "app/activity/ActivityLogger.h"
#include "app/entities/KeychainService.h"
#include "app/extension/ExtensionManager.h"
#include "app/health/ExtensionCrashHarvester.h"
#include "platform/system/CrashRecords.h"
#include "app/health/ObjCExceptionRecorder.h"
#include "app/launch/LaunchServices.h"
#include "app/reachability/ProxyProber.h"
#include "app/shell/MainActor.h"

namespace muvelo {

namespace {

// The prober's waits in the report: 5 s for each exchange, 3 s for a UDP answer.
constexpr double diagnosticsProbeTimeout = 5;
constexpr double diagnosticsUDPAnswerTimeout = 3;

} // namespace

DiagnosticsProvidersWiring makeDiagnosticsProviders(ExtensionManager& manager, KeychainService& keychain,
                                                    const ObjCExceptionRecorder& exceptions,
                                                    std::shared_ptr<VLESSEncryptionSessions> vlessSessions,
                                                    std::shared_ptr<TLSClientIdentityCache> tlsIdentities,
                                                    std::shared_ptr<ModelContainer> store,
                                                    LaunchServices& services, const MainActor& actor,
                                                    std::optional<std::string> backupsFolder) {
    DiagnosticsProvidersWiring wiring;
    wiring.store = std::move(store);
    LiveDiagnosticSystemFacts::Sources factSources;
    factSources.manager = &manager;
    factSources.breakWatch = &services.storeBreakWatch();
    factSources.defaults = &services.userDefaults();
    factSources.clock = &actor.clock();
    factSources.appGroupFolder = services.storeRoot();
    factSources.backupsFolder = std::move(backupsFolder);
    factSources.exceptions = &exceptions;
    factSources.crashRecordFolder = ExtensionCrashHarvester::defaultDirectory();
    factSources.appCrashRecordFolder = platform::system::crashRecordFolder();
    wiring.facts = std::make_unique<LiveDiagnosticSystemFacts>(std::move(factSources));

    DiagnosticProviderSources sources;
    sources.storeContext = wiring.store ? &wiring.store->mainContext() : nullptr;
    sources.readPassword = [&keychain](const ProxyServerProfile& profile) {
        return profile.readPassword([&keychain](const UUID& proxy) { return keychain.password(proxy); });
    };
    // A subscription's secrets still in an older item of their own count too.
    sources.readSubscriptionSecrets = [secrets = std::shared_ptr<SubscriptionSecretStore>(keychainSubscriptionSecretStore(keychain))](
                                          const UUID& subscription) { return secrets->read(subscription); };
    sources.activity = &manager.activity();
    ProxyProber::Collaborators probing;
    probing.vlessSessions = std::move(vlessSessions);
    probing.tlsIdentities = std::move(tlsIdentities);
    sources.prober = std::make_shared<ProxyProber>(diagnosticsProbeTimeout, diagnosticsUDPAnswerTimeout, actor.executor(),
                                                   std::move(probing));
    sources.clock = &actor.clock();
    sources.defaults = &services.userDefaults();
    sources.facts = wiring.facts.get();
    sources.appVersion = services.shortVersion().value_or("0");
    wiring.providers = std::make_unique<LiveDiagnosticProviders>(std::move(sources));
    return wiring;
}

} // namespace muvelo

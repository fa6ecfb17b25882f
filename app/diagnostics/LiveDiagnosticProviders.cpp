/*
 * Gathers the texts of a diagnostics report in two layers. LiveDiagnosticProviders turns the
 * store, the stored settings, the activity log and the facts into report sections, while
 * LiveDiagnosticSystemFacts asks the extension manager and the system for the readings behind
 * them. The facts, the activity log, the prober and the manager may each be null, and the result
 * is then built from default or empty values. Exceptions from the extension queries end in the
 * facts layer, as an empty optional or as a reason why nothing was read. The coroutines await
 * their sources one after another, not in parallel.
 */
#include "app/diagnostics/LiveDiagnosticProviders.h"

#include "app/activity/ActivityLogger.h"
#include "app/diagnostics/DiagnosticSection.h"
#include "app/diagnostics/ReachabilityPlan.h"
#include "app/diagnostics/RedactionInputs.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/ExtensionPlatform.h"
#include "app/extension/IPCClient.h"
#include "app/health/ExtensionCrashHarvester.h"
#include "app/health/ObjCExceptionRecorder.h"
#include "app/health/ProxySettingsDefaults.h"
#include "app/proxies/OutboundInterfaceChoices.h"
#include "app/shell/FirstResult.h"
#include "app/store/StoreBreakWatch.h"
#include "app/store/StoreContinuity.h"
#include "platform/provider/SessionProxyEnvironment.h"
#include "platform/provider/SystemProxySettings.h"
#include "platform/runtime/Clock.h"
#include "platform/system/NetworkEnvironment.h"
#include "shared/ipc/IPCError.h"
#include "shared/runtime/ResumeGate.h"

namespace muvelo {

namespace {

// Limits the wait in tunnelConfigurations, so a platform that never calls back does not hold up
// the report.
constexpr platform::runtime::Seconds configurationLoadLimit{10};

// Turns the platform's callback into something a coroutine can await: the callback resumes the
// continuation with the list, or with the error as an exception. An error wins even when a list
// came with it.
asio::awaitable<ExtensionPlatform::Configurations> loadSavedConfigurations(ExtensionPlatform& platform) {
    using Configurations = ExtensionPlatform::Configurations;
    auto begin = [&platform](GatedContinuation<Configurations> continuation) {
        // The continuation is captured by value because the callback may run after begin has
        // returned.
        platform.loadAllConfigurations([continuation](Configurations loaded, std::optional<ProviderError> error) {
            if (error) continuation.resume(std::make_exception_ptr(*error));
            else continuation.resume(std::move(loaded));
        });
    };
    co_return co_await withGatedThrowingContinuation<Configurations>(begin);
}

} // namespace

// Only the two IPCError cases that mean there is no running extension to ask give the first text.
// The other IPCError cases and every other exception type fall through to the second, which quotes
// what().
std::string packetFilterNotReadReason(const std::exception& error) {
    if (const auto* ipc = dynamic_cast<const IPCError*>(&error)) {
        if (ipc->errorCase() == IPCError::Case::notConnected || ipc->errorCase() == IPCError::Case::extensionNotRunning)
            return "the proxy is not running; only its extension, as root, can read pf";
    }
    return "the extension did not answer (" + std::string(error.what()) + "); one older than 0.0.386 does not read it";
}

// Flags are written as 1 or 0, so HTTPEnable true and HTTPPort 8080 give "  HTTPEnable : 1" and "
// HTTPPort : 8080" between the braces. An empty dictionary still gives the opening and closing
// lines.
std::string systemProxyListing(const platform::provider::PlistDictionary& settings) {
    std::string out = "<dictionary> {\n";
    for (const auto& [key, value] : settings) {
        std::string text;
        if (const auto* flag = value.asBool()) text = *flag ? "1" : "0";
        else if (const auto* number = value.asInteger()) text = std::to_string(*number);
        else if (const auto* string = value.asString()) text = *string;
        else continue;
        out += "  " + key + " : " + text + "\n";
    }
    return out + "}\n";
}

LiveDiagnosticProviders::LiveDiagnosticProviders(DiagnosticProviderSources sources) : sources_(std::move(sources)) {}

// Loads afresh at each call, so the snapshot and the probe each see the settings as stored at that
// moment. Without a defaults store both work from the built-in settings.
ProxySettings LiveDiagnosticProviders::storedSettings() const {
    if (!sources_.defaults) return ProxySettings::defaultSettings();
    return ProxySettingsDefaults::load(*sources_.defaults);
}

std::vector<ProxyRedactionInput> LiveDiagnosticProviders::proxyInputs() {
    return storedRedactionInputs(sources_.storeContext, sources_.readPassword, sources_.readSubscriptionSecrets);
}

std::string LiveDiagnosticProviders::snapshot() { return configurationSnapshotText(sources_.storeContext, storedSettings()); }

std::string LiveDiagnosticProviders::storage() {
    // Without facts there are no folders to inspect, so the section is rendered from fixed values
    // instead of being collected.
    if (!sources_.facts) return storagesnapshot::render(std::nullopt, true, std::nullopt, {});
    return storagesnapshot::collect(sources_.facts->storageInputs());
}

asio::awaitable<std::string> LiveDiagnosticProviders::environment() {
    // Without facts these stay empty and render still produces the section from them.
    std::optional<ExtensionSystemReport> report;
    std::optional<std::vector<ProxyConfigurationInfo>> configurations;
    std::optional<std::string> lastFailure;
    EnvironmentTexts texts;
    if (sources_.facts) {
        report = co_await sources_.facts->extensionReport();
        configurations = co_await sources_.facts->tunnelConfigurations();
        lastFailure = sources_.facts->lastStartFailure();
        texts = co_await sources_.facts->environmentTexts();
    }
    co_return environment::render(environment::readingsFromTexts(texts), report, configurations, lastFailure);
}

asio::awaitable<std::string> LiveDiagnosticProviders::networkSoftware() {
    // This reading stands when there are no facts. Its sentence repeats the one in
    // packetFilterNotReadReason, so a change of wording belongs in both places.
    PacketFilterReading reading = PacketFilterReading::notRead("the proxy is not running; only its extension, as root, can read pf");
    NetworkSoftwareOutputs outputs;
    if (sources_.facts) {
        reading = co_await sources_.facts->packetFilter();
        outputs = co_await sources_.facts->networkSoftwareOutputs();
    }
    co_return otherNetworkSoftwareSection(outputs, reading);
}

asio::awaitable<std::string> LiveDiagnosticProviders::proxyProbe() {
    const ProxySettings settings = storedSettings();
    // The plan uses the same store and secret readers as proxyInputs. Without facts it gets an
    // empty set of connected interfaces.
    ReachabilityPlanSources planSources{sources_.storeContext, sources_.readPassword, sources_.readSubscriptionSecrets,
                                        sources_.facts ? sources_.facts->connectedInterfaceNames() : std::set<std::string>{},
                                        settings.remoteDNSServer, settings.remoteDNSPort};
    auto plan = makeReachabilityPlan(planSources);
    // With no plan or no prober nothing is probed and the text is empty. This check must come
    // before the plan is dereferenced and moved into the probe.
    if (!plan || !sources_.prober) co_return std::string();
    co_return co_await probeReachability(std::move(*plan), sources_.prober);
}

asio::awaitable<std::string> LiveDiagnosticProviders::crashReports() {
    std::string joined;
    if (sources_.facts) {
        // The list calls all three reports, in this order, before the loop begins. Empty ones are
        // skipped and a newline goes only between kept parts: A, an empty text and C give A, one
        // newline, C.
        for (const std::string& part : {sources_.facts->exceptionReport(), sources_.facts->appCrashReports(),
                                        sources_.facts->extensionCrashReports()}) {
            if (part.empty()) continue;
            if (!joined.empty()) joined += "\n";
            joined += part;
        }
    }
    co_return joined;
}

ActivityLookBackSection LiveDiagnosticProviders::activity(Date from) {
    ActivityLookBackSection section;
    // Set before the early returns, so the section carries its span even when there is no activity
    // log or the fetch gives nothing. The text then keeps its default.
    section.span = activityLookBackSpan;
    if (!sources_.activity) return section;
    const auto fetched = sources_.activity->exportEntries(from, activityLookBackLimit);
    if (!fetched) return section;
    // Without a clock, the start of the look-back also serves as the current time for the
    // rendering.
    const Date now = sources_.clock ? sources_.clock->wallNow() : from;
    section.text = renderActivityLookBack(fetched->first, fetched->second, sources_.appVersion, now);
    return section;
}

asio::awaitable<std::optional<std::string>> LiveDiagnosticProviders::lookBack(Date) { co_return std::nullopt; }

std::string LiveDiagnosticProviders::outputDirectory() { return ""; }

LiveDiagnosticSystemFacts::LiveDiagnosticSystemFacts(Sources sources) : sources_(std::move(sources)) {}

// A failed request gives the same empty optional as a missing manager, so callers cannot tell the
// two apart.
asio::awaitable<std::optional<ExtensionSystemReport>> LiveDiagnosticSystemFacts::extensionReport() {
    if (!sources_.manager) co_return std::nullopt;
    try {
        co_return co_await sources_.manager->systemReport();
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// An empty optional means the configurations could not be read. An empty vector means the load
// succeeded and found none, so the two must not be merged.
asio::awaitable<std::optional<std::vector<ProxyConfigurationInfo>>> LiveDiagnosticSystemFacts::tunnelConfigurations() {
    if (!sources_.manager) co_return std::nullopt;
    ExtensionPlatform& platform = sources_.manager->platform();
    // Holds the platform by reference, so the manager that provides it must outlive the load.
    auto operation = [&platform] { return loadSavedConfigurations(platform); };
    try {
        const auto loaded = co_await firstResult<ExtensionPlatform::Configurations>(configurationLoadLimit, operation);
        std::vector<ProxyConfigurationInfo> infos;
        for (const auto& configuration : loaded)
            infos.push_back({configuration->isEnabled, tunnelStatusText(static_cast<std::int64_t>(configuration->connection().status()))});
        co_return infos;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

std::optional<std::string> LiveDiagnosticSystemFacts::lastStartFailure() {
    // The manager is tested first, then its failure, because the next line dereferences both.
    if (!sources_.manager || !sources_.manager->lastStartFailure()) return std::nullopt;
    return sources_.manager->lastStartFailure()->diagnosticSummary();
}

asio::awaitable<PacketFilterReading> LiveDiagnosticSystemFacts::packetFilter() {
    // Builds a notConnected error just to get its text, so a missing manager reads the same in the
    // report as an extension that is not running.
    if (!sources_.manager) co_return PacketFilterReading::notRead(packetFilterNotReadReason(IPCError(IPCError::Case::notConnected)));
    try {
        co_return PacketFilterReading::read(co_await sources_.manager->ipc().getPacketFilter());
    } catch (const std::exception& error) {
        // The error becomes the reason inside the reading, so networkSoftware can still render its
        // section.
        co_return PacketFilterReading::notRead(packetFilterNotReadReason(error));
    }
}

// Nothing is awaited in here, so the system reads run back to back on the executor that resumes
// this coroutine and occupy it until the last one returns.
asio::awaitable<EnvironmentTexts> LiveDiagnosticSystemFacts::environmentTexts() {
    using platform::system::AddressFamily;
    EnvironmentTexts texts;
    auto settings = platform::provider::copySystemProxySettings();
    // The process environment is a fallback, not an addition: a single entry in the system
    // settings is enough for the environment's proxies to be ignored.
    if (settings.empty()) settings = platform::provider::proxiesFromProcessEnvironment();
    texts.proxy = systemProxyListing(settings);
    texts.dns = platform::system::resolverListingText();
    texts.routeV4 = platform::system::defaultRouteInterfaceText(AddressFamily::ipv4);
    texts.routeV6 = platform::system::defaultRouteInterfaceText(AddressFamily::ipv6);
    texts.interfaces = platform::system::interfaceListText();
    texts.tunnelInterfaces = platform::system::tunnelInterfaceNames();
    texts.localLinkNetworks = environment::linkNetworkTexts(LocalInterfaceAddressSnapshot::capture({}));
    co_return texts;
}

asio::awaitable<NetworkSoftwareOutputs> LiveDiagnosticSystemFacts::networkSoftwareOutputs() {
    using platform::system::AddressFamily;
    NetworkSoftwareOutputs outputs;
    // Asks the manager for a new report; the one fetched for the environment section is not
    // shared, so the two can differ if the state changes in between.
    outputs.systemExtensions = systemExtensionsListing(co_await extensionReport());
    // The VPN listing is derived from the names of the tunnel interfaces, the same reading that
    // environmentTexts takes.
    outputs.vpnServices = vpnServicesListing(platform::system::tunnelInterfaceNames());
    outputs.routesV4 = platform::system::routingTableText(AddressFamily::ipv4);
    outputs.routesV6 = platform::system::routingTableText(AddressFamily::ipv6);
    co_return outputs;
}

std::set<std::string> LiveDiagnosticSystemFacts::connectedInterfaceNames() { return OutboundInterfaceChoices::connectedInterfaceNames(); }

storagesnapshot::Inputs LiveDiagnosticSystemFacts::storageInputs() {
    storagesnapshot::Inputs inputs;
    inputs.appGroupFolder = sources_.appGroupFolder;
    inputs.backupsFolder = sources_.backupsFolder;
    // The check needs a time, so without a clock it is skipped just as without a watch, and the
    // field keeps its default.
    if (sources_.breakWatch && sources_.clock) inputs.storeFilesAsOpened = sources_.breakWatch->check(sources_.clock->wallNow());
    if (sources_.defaults) {
        platform::defaults::UserDefaults* defaults = sources_.defaults;
        // The record store takes a function that returns the defaults by reference. The lambda
        // captures the plain pointer, so it does not depend on this object.
        inputs.continuity = StoreContinuityRecordStore([defaults]() -> platform::defaults::UserDefaults& { return *defaults; }).load();
    }
    return inputs;
}

std::string LiveDiagnosticSystemFacts::exceptionReport() {
    return sources_.exceptions ? sources_.exceptions->report() : std::string();
}

// Reads its own folder and names the app's record kind explicitly; extensionCrashReports leaves
// that argument at its default. An unset folder gives an empty text, which crashReports leaves
// out.
std::string LiveDiagnosticSystemFacts::appCrashReports() {
    if (!sources_.appCrashRecordFolder) return "";
    return ExtensionCrashHarvester::report(*sources_.appCrashRecordFolder, ExtensionCrashHarvester::reportsShown,
                                           ExtensionCrashHarvester::reportByteLimit, ExtensionCrashHarvester::appRecords);
}

std::string LiveDiagnosticSystemFacts::extensionCrashReports() {
    if (!sources_.crashRecordFolder) return "";
    return ExtensionCrashHarvester::report(*sources_.crashRecordFolder, ExtensionCrashHarvester::reportsShown, ExtensionCrashHarvester::reportByteLimit);
}

} // namespace muvelo

#pragma once

// The diagnostics collector's providers as the running app gives them: the store's snapshot, storage
// and reachability plan, the environment and other network software, the activity look-back. Every
// collaborator is handed in; outside waits are bounded by the facts' own time limits.

#include <cstddef>

#include <asio/awaitable.hpp>

#include "app/diagnostics/DiagnosticProviders.h"
#include "app/diagnostics/EnvironmentSection.h"
#include "app/diagnostics/NetworkSoftware.h"
#include "app/diagnostics/StorageSection.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SubscriptionProfile.h"
#include "app/extension/ExtensionRecords.h"
#include "app/reachability/ProbeRecords.h"
#include "platform/provider/PlistValue.h"
#include "platform/store/ModelContext.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace muvelo {

class ActivityLogger;
class ExtensionManager;

namespace platform::defaults {
class UserDefaults;
}
namespace platform::runtime {
class Clock;
}

// What only the system, the running extension or the crash records can say. Never throws.
class DiagnosticSystemFacts {
public:
    virtual ~DiagnosticSystemFacts() = default;
    virtual asio::awaitable<std::optional<ExtensionSystemReport>> extensionReport() = 0;
    virtual asio::awaitable<std::optional<std::vector<ProxyConfigurationInfo>>> tunnelConfigurations() = 0;
    virtual std::optional<std::string> lastStartFailure() = 0;
    virtual asio::awaitable<PacketFilterReading> packetFilter() = 0;
    virtual asio::awaitable<EnvironmentTexts> environmentTexts() = 0;
    virtual asio::awaitable<NetworkSoftwareOutputs> networkSoftwareOutputs() = 0;
    virtual std::set<std::string> connectedInterfaceNames() = 0;
    virtual storagesnapshot::Inputs storageInputs() = 0;
    // The recorded exceptions of this process and the extension's crash reports; empty when none.
    virtual std::string exceptionReport() = 0;
    virtual std::string extensionCrashReports() = 0;
    // The app's own crash records of earlier runs; empty when none.
    virtual std::string appCrashReports() { return ""; }
};

// Why the extension could not be asked for the packet filter, from the message client's error.
std::string packetFilterNotReadReason(const std::exception& error);

struct DiagnosticProviderSources {
    platform::store::ModelContext* storeContext = nullptr; // none while no store is open
    ProxyServerProfile::PasswordReader readPassword;         // the keychain read of a proxy's password
    SubscriptionProfile::LegacyRead readSubscriptionSecrets;
    ActivityLogger* activity = nullptr;
    std::shared_ptr<const ProxyProbing> prober;
    platform::runtime::Clock* clock = nullptr;
    platform::defaults::UserDefaults* defaults = nullptr;
    DiagnosticSystemFacts* facts = nullptr;
    std::string appVersion;
};

class LiveDiagnosticProviders final : public DiagnosticProviders {
public:
    explicit LiveDiagnosticProviders(DiagnosticProviderSources sources);

    // The stored proxies first, then every node of every subscription.
    std::vector<ProxyRedactionInput> proxyInputs() override;
    std::string snapshot() override;
    std::string storage() override;
    asio::awaitable<std::string> environment() override;
    asio::awaitable<std::string> networkSoftware() override;
    asio::awaitable<std::string> proxyProbe() override;
    asio::awaitable<std::string> crashReports() override;
    ActivityLookBackSection activity(Date from) override;
    // The collector's own: joined where the collector is wired.
    asio::awaitable<std::optional<std::string>> lookBack(Date captureStart) override;
    std::string outputDirectory() override;

private:
    ProxySettings storedSettings() const;

    DiagnosticProviderSources sources_;
};

// The live facts: the extension manager's records, saved configurations, last failure and message
// client, and this computer's network as platform/system reads it.
class StoreBreakWatch;
class ObjCExceptionRecorder;

class LiveDiagnosticSystemFacts final : public DiagnosticSystemFacts {
public:
    struct Sources {
        ExtensionManager* manager = nullptr;
        StoreBreakWatch* breakWatch = nullptr; // none: the store files count as in place
        platform::defaults::UserDefaults* defaults = nullptr;
        platform::runtime::Clock* clock = nullptr;
        std::optional<std::string> appGroupFolder;
        std::optional<std::string> backupsFolder;
        // The app's recorded exceptions (none: no section) and the folder of MuveloCore's crash records.
        const ObjCExceptionRecorder* exceptions = nullptr;
        std::optional<std::string> crashRecordFolder;
        // The folder of the app's own crash records.
        std::optional<std::string> appCrashRecordFolder;
    };
    explicit LiveDiagnosticSystemFacts(Sources sources);

    asio::awaitable<std::optional<ExtensionSystemReport>> extensionReport() override;
    asio::awaitable<std::optional<std::vector<ProxyConfigurationInfo>>> tunnelConfigurations() override;
    std::optional<std::string> lastStartFailure() override;
    asio::awaitable<PacketFilterReading> packetFilter() override;
    asio::awaitable<EnvironmentTexts> environmentTexts() override;
    asio::awaitable<NetworkSoftwareOutputs> networkSoftwareOutputs() override;
    std::set<std::string> connectedInterfaceNames() override;
    storagesnapshot::Inputs storageInputs() override;
    std::string exceptionReport() override;
    std::string extensionCrashReports() override;
    std::string appCrashReports() override;

private:
    Sources sources_;
};

// The desktop session's proxy settings, one "key : value" line per plain value, for the environment's
// parser; nested values (exception lists) are left out.
std::string systemProxyListing(const platform::provider::PlistDictionary& settings);

} // namespace muvelo

// What the whole-app benchmarks share: a home of the run's own (the XDG folders, and HOME whose
// ~/.local leads to this program's folder, as a user's own install), the app launched in it as main()
// launches it, the library of a long-time user filled into it (500 proxies, 2,000 rules, a month of
// traffic), and readings of a process from /proc.
#pragma once

#include "app/configuration/ConfigurationSwitchService.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/AppRule.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/extension/ProxyStartNotice.h"
#include "app/launch/AppLaunch.h"
#include "app/launch/AppGraph.h"
#include "app/launch/MuveloApp.h"
#include "app/onboarding/OnboardingView.h"
#include "app/settings/StartupSettingRowsModel.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/store/PersistenceStack.h"
#include "app/traffic/SiteDomain.h"
#include "app/traffic/TrafficStore.h"
#include "app/traffic/TrafficStoreOpening.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/provider/TunnelManager.h"
#include "platform/runtime/Executor.h"
#include "platform/system/AppInstance.h"
#include "tests/support/LocalProbeTargets.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace muvelo::bench {

inline constexpr int homeProxies = 500;
inline constexpr int homeRules = 2000;
inline constexpr int trafficDays = 31;
inline constexpr int trafficApps = 100;
inline constexpr int trafficHostsPerApp = 20;

// Points the app's folders at a fresh root under /tmp and returns it; the children this program
// starts inherit them.
inline std::string makeAppHome(const char* name) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (const char* variable : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        fs::create_directories(root / variable);
        fs::permissions(root / variable, fs::perms::owner_all);
        ::setenv(variable, (root / variable).c_str(), 1);
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    fs::create_directories(root / "home");
    fs::create_directory_symlink(fs::path(platform::system::ownExecutablePath()).parent_path(), root / "home" / ".local");
    ::setenv("HOME", (root / "home").c_str(), 1);
    return root.string();
}

// The application object as main() makes it, on Qt's offscreen platform.
class OffscreenAppApplication {
public:
    OffscreenAppApplication() : application_(argc_, argv_) {
        QApplication::setApplicationName("Muvelo");
        QApplication::setApplicationVersion(MUVELO_BENCH_VERSION);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    QApplication& application() noexcept { return application_; }

private:
    int argc_ = 3;
    char name_[16] = "bench_app", option_[10] = "-platform", platform_[10] = "offscreen";
    char* argv_[4] = {name_, option_, platform_, nullptr};
    QApplication application_;
};

// The launch main() runs, on `application`, for MuveloCore at `core` (a path that does not exist
// leaves MuveloCore out).
inline std::unique_ptr<AppLaunch> launchApp(QApplication& application, const std::string& core) {
    platform::provider::connectToHost(platform::provider::HostMode::user);
    MainActorExecutor::install(&application);
    AppLanguage::applyToApplication();
    // No system host serves the run's user: the app starts its own. Its heartbeat probes a listener on
    // loopback, as the benchmarks run off the machine's network.
    const std::string noSystemHost = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/no-system-host";
    return std::make_unique<AppLaunch>(application, core, noSystemHost, false, testsupport::localProbeTargets());
}

// Runs the event loop until `condition` holds or `seconds` have passed.
template <class Condition>
bool processEventsUntil(Condition condition, int seconds) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > seconds * 1000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// One hour's traffic of every app: its own rule and proxy, its share of the hosts.
inline TrafficBatch trafficHour(std::int64_t hour, std::uint64_t seq, const std::vector<UUID>& rules, const std::vector<UUID>& proxies) {
    TrafficBatch batch;
    batch.seq = seq;
    for (int app = 0; app < trafficApps; ++app) {
        TrafficAttribution attribution;
        attribution.process = "/opt/example/app" + std::to_string(app);
        attribution.ruleID = rules[static_cast<std::size_t>(app) % rules.size()];
        attribution.ruleKind = TrafficRuleKind::rule;
        attribution.outcome = TrafficOutcome::proxied;
        attribution.targetID = proxies[static_cast<std::size_t>(app) % proxies.size()];
        attribution.exitID = attribution.targetID;
        batch.rows.push_back({hour, attribution, {20'000, 400'000, 12}});
        for (int host = static_cast<int>(hour % 24); host < trafficHostsPerApp; host += 24)
            batch.hosts.push_back({hour, attribution.process, attribution.ruleID, attribution.exitID,
                                   "www.host" + std::to_string(host) + ".example", {1'000, 20'000, 1}});
    }
    return batch;
}

// Fills the home: the app launched once to make its stores and finish its first run, then the
// library saved into its configuration store, then a month of traffic, up to this hour, taken into
// its traffic store as MuveloCore hands it over. Run in a process of its own; the exit status tells.
inline int fillAppHome() {
    OffscreenAppApplication made;
    auto& defaults = platform::defaults::UserDefaults::standard();
    defaults.set(onboardingCompletedKey, true);
    defaults.set(proxyStartNoticeSuppressedKey, true);
    std::vector<UUID> rules, proxies;
    {
        std::unique_ptr<AppLaunch> launch = launchApp(made.application(), "/nonexistent/MuveloCore");
        ConfigurationSwitchService& switches = launch->configuration().switches();
        if (!processEventsUntil([&] { return switches.modelContainer() != nullptr; }, 60)) {
            std::fprintf(stderr, "the configuration store did not open\n");
            return 1;
        }
        platform::store::ModelContext& context = switches.modelContainer()->mainContext();
        std::optional<UUID> configuration = switches.activeConfigurationID();
        if (!configuration) {
            AppConfiguration::Values values;
            values.name = "Home";
            values.isActive = true;
            configuration = AppConfiguration::insert(context, values).id();
        }
        const char* cities[] = {"Tokyo", "Osaka", "Paris", "London", "Berlin"};
        for (int i = 0; i < homeProxies; ++i) {
            ProxyServerProfile::Values values;
            values.name = std::string(cities[i % 5]) + " " + std::to_string(i);
            values.type = ProxyType::socks5;
            values.host = "node" + std::to_string(i) + ".example.net";
            values.port = 1080;
            values.sortOrder = i;
            proxies.push_back(ProxyServerProfile::insert(context, values).id());
        }
        const ProxyMode modes[] = {ProxyMode::proxy, ProxyMode::direct, ProxyMode::proxy, ProxyMode::block};
        for (int i = 0; i < homeRules; ++i) {
            AppRule::Values values;
            values.appName = "App " + std::to_string(i);
            values.bundleID = "org.example.app" + std::to_string(i);
            values.appPath = "/opt/example/app" + std::to_string(i);
            values.appType = AppType::app;
            values.proxyMode = modes[i % 4];
            if (values.proxyMode == ProxyMode::proxy) values.targetProxyID = proxies[static_cast<std::size_t>(i) % proxies.size()];
            values.configurationID = configuration;
            values.sortOrder = i;
            rules.push_back(AppRule::insert(context, values).id());
        }
        context.save();
        launch->terminate();
    }
    PersistenceStack::OpenedLogStore traffic =
        openTrafficStatisticsStore(PersistenceStack::storeLocation(MuveloApp::appGroup, "TrafficStats"));
    if (!traffic.container) {
        std::fprintf(stderr, "the traffic store did not open\n");
        return 1;
    }
    const PublicSuffixRules suffixes = PublicSuffixRules::load(PublicSuffixRules::systemListPath);
    TrafficStoreCore store(*traffic.container, suffixes);
    const TrafficCalendar calendar = TrafficCalendar::current();
    const std::int64_t now = static_cast<std::int64_t>(Date::now().timeIntervalSince1970()) / 3600;
    const UUID epoch = UUID::random();
    std::uint64_t seq = 0;
    for (std::int64_t hour = now - trafficDays * 24 + 1; hour <= now; ++hour) {
        store.ingest({epoch, {trafficHour(hour, ++seq, rules, proxies)}, false}, calendar, Date::now(), {});
        if (seq % 24 == 0) store.save();
    }
    store.save();
    const Date monthAgo = Date::fromTimeIntervalSince1970(static_cast<double>((now - trafficDays * 24) * 3600));
    if (store.totals(monthAgo, Date::now()).empty()) {
        std::fprintf(stderr, "the month of traffic did not land in the store\n");
        return 1;
    }
    platform::runtime::stopSharedExecutors();
    return 0;
}

// Memory and CPU of a process, from /proc.
inline std::int64_t statusKiB(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::string(field).size() + 1);
    }
    return 0;
}

// User and system time, in clock ticks.
inline std::int64_t cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command's name may hold spaces: the fields are counted after its closing parenthesis.
    const std::size_t after = text.rfind(')');
    if (after == std::string::npos) return -1;
    std::istringstream fields(text.substr(after + 2));
    std::string field;
    std::int64_t user = 0, system = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) user = std::atoll(field.c_str());
        if (index == 15) {
            system = std::atoll(field.c_str());
            break;
        }
    }
    return user + system;
}

// A process's time on a CPU, read twice to give what it took in between.
struct CpuReading {
    // Each thread's time on a CPU in nanoseconds, from its scheduler statistics; empty where those
    // statistics are not kept.
    std::map<pid_t, double> threads;
    // User and system clock ticks of the whole process, ended threads included.
    std::int64_t ticks = 0;
};

inline CpuReading cpuReading(pid_t pid) {
    CpuReading reading;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream statistics(task.path() / "schedstat");
        double onCPU = 0;
        if (statistics >> onCPU) reading.threads[std::atoi(task.path().filename().c_str())] = onCPU;
    }
    reading.ticks = std::max<std::int64_t>(0, cpuTicks(pid));
    return reading;
}

// Nanoseconds on a CPU from `before` to `after`: each thread's growth, a thread that began in between
// counted whole. A thread that ended in between is left out, not taken away whole (summing the threads
// alive at each reading made a window in which an idle pool thread ended less than nothing). Clock
// ticks where no thread statistics are kept.
inline double cpuNanosecondsBetween(const CpuReading& before, const CpuReading& after) {
    if (before.threads.empty() || after.threads.empty())
        return static_cast<double>(std::max<std::int64_t>(0, after.ticks - before.ticks)) * 1e9 /
               static_cast<double>(::sysconf(_SC_CLK_TCK));
    double sum = 0;
    for (const auto& [thread, onCPU] : after.threads) {
        const auto earlier = before.threads.find(thread);
        sum += earlier == before.threads.end() ? onCPU : std::max(0.0, onCPU - earlier->second);
    }
    return sum;
}

} // namespace muvelo::bench

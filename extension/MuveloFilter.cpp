// MuveloFilter: the kill switch's filter, a program of its own that outlives MuveloCore. While the
// saved content filter is enabled it decides the first packet of every new outbound connection on a
// queue of its own (platform/capture/FilterHost.h) with the same content filter MuveloCore runs,
// holding the kill switch's programs whenever MuveloCore's proxy does not serve, as MuveloCore says
// on the serving link (platform/host/ServingLink.h). systemd starts it at boot and again whenever it
// ends (muvelo-filter.service, written by the system host when the kill switch is installed).
//
//   MuveloFilter [--configuration=PATH] [--link=PATH] [--queue=FIRST] [--table=NAME]
//                [--queue-step=auto|nft|xtables]

#include "extension/identity/MuveloFilterProvider.h"
#include "extension/identity/ProxyServingGate.h"
#include "extension/provider/ExtensionComposition.h"
#include "extension/provider/ExtensionGraph.h"
#include "extension/rules/RuleStoreSnapshot.h"
#include "platform/capture/FilterHost.h"
#include "platform/crypto/MLKEM768.h"
#include "platform/host/CoreArguments.h"
#include "platform/host/ServingLink.h"
#include "platform/log/Logger.h"
#include "platform/provider/HostPaths.h"
#include "platform/provider/SavedConfiguration.h"
#include "platform/runtime/EventLoop.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/Timer.h"
#include "shared/protocols/crypto/PortableMLKEM768.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace muvelo::platform;

const log::Logger& filterProgramLogger() {
    static const log::Logger logger("com.ravik.Muvelo.MuveloFilter", "lifecycle");
    return logger;
}

struct FilterProgramArguments {
    std::string configuration = provider::HostPaths::forMode(provider::HostMode::system).configurationFile;
    std::string link = host::defaultFilterLink;
    capture::FilterHostRulesConfig rules;
};

constexpr const char* filterProgramUsage =
    "[--configuration=PATH] [--link=PATH] [--queue=FIRST] [--table=NAME] [--queue-step=auto|nft|xtables]";

// The arguments, or the one-line reason they cannot be used.
std::optional<std::string> parseFilterProgramArguments(int argc, char** argv, FilterProgramArguments& out) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        auto value = [&](std::string_view option) -> std::optional<std::string_view> {
            if (argument.substr(0, option.size()) != option) return std::nullopt;
            return argument.substr(option.size());
        };
        if (const auto v = value("--configuration=")) {
            out.configuration = std::string(*v);
        } else if (const auto v = value("--link=")) {
            if (v->empty() || v->front() != '/' || v->size() > 100)
                return "--link needs an absolute socket path of at most 100 bytes";
            out.link = std::string(*v);
        } else if (const auto v = value("--queue=")) {
            unsigned queue = 0;
            const auto [end, error] = std::from_chars(v->data(), v->data() + v->size(), queue);
            if (error != std::errc() || end != v->data() + v->size() || queue > 65000) return "--queue needs a number up to 65000";
            out.rules.firstQueue = static_cast<std::uint16_t>(queue);
        } else if (const auto v = value("--table=")) {
            if (v->empty() || v->size() > 32 || v->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string_view::npos)
                return "--table needs a name of lowercase letters, digits and _ (at most 32)";
            out.rules.table = std::string(*v);
        } else if (const auto v = value("--queue-step=")) {
            if (*v == "auto") out.rules.step = capture::FilterQueueStep::automatic;
            else if (*v == "nft") out.rules.step = capture::FilterQueueStep::native;
            else if (*v == "xtables") out.rules.step = capture::FilterQueueStep::xtables;
            else return "--queue-step must be auto, nft or xtables";
        } else {
            return "";
        }
    }
    return std::nullopt;
}

// The saved filter in force: the queue is in place while it is enabled, and gone otherwise.
class FilterProgram {
public:
    FilterProgram(const FilterProgramArguments& arguments, muvelo::ExtensionGraph& graph)
        : file_(arguments.configuration, 0711), graph_(graph), gate_(graph.servingGate()) {
        filter_ = std::make_shared<muvelo::MuveloFilterProvider>(muvelo::ExtensionComposition::contentFilterCollaborators(graph));
        capture::FilterHostOptions options;
        options.rules = arguments.rules;
        options.filter = filter_;
        options.dropsWhenLate = [weak = std::weak_ptr<muvelo::MuveloFilterProvider>(filter_)] {
            const auto filter = weak.lock();
            return filter && filter->currentPosture() == muvelo::FilterPosture::onDuty;
        };
        queue_ = std::make_unique<capture::FilterHost>(std::move(options));
        filter_->attachSettingsSink(queue_->filterSettingsSink());
        host::ServingLinkServerOptions linking;
        linking.path = arguments.link;
        muvelo::ProxyServingGate* gate = &gate_;
        linking.changed = [gate](bool serving) {
            if (serving) gate->markServing(gate->begin());
            else gate->end();
        };
        link_ = std::make_unique<host::ServingLinkServer>(std::move(linking));
    }

    // Reads the saved filter again; what changed takes effect. Errors are logged, and the state in
    // force stays.
    void refresh() {
        std::optional<provider::SavedFilterConfiguration> saved;
        try {
            saved = file_.load().filter;
        } catch (const std::exception& e) {
            if (!loadFailed_) filterProgramLogger().log(log::Level::error, std::string("the saved filter cannot be read: ") + e.what());
            loadFailed_ = true;
            return;
        }
        loadFailed_ = false;
        std::lock_guard lock(mutex_);
        if (stopped_ || (read_ && saved == last_)) return;
        read_ = true;
        last_ = saved;
        const bool enabled = saved && saved->isEnabled && saved->providerConfiguration;
        if (enabled) filter_->setFilterConfiguration(*saved->providerConfiguration);
        try {
            if (enabled && !running_) {
                if (!started_) {
                    started_ = true;
                    filter_->startFilter([](std::optional<provider::ProviderError> error) {
                        if (error) filterProgramLogger().log(log::Level::error, "the content filter did not start: " + error->description());
                    });
                    awaitRulesInStore();
                }
                queue_->start();
                // Only once the queue holds: MuveloCore hands its holding over while linked.
                link_->start();
                running_ = true;
                filterProgramLogger().log(log::Level::notice, "MuveloFilter holds the kill switch's programs while the proxy does not serve");
            } else if (!enabled && running_) {
                link_->stop();
                queue_->stop();
                running_ = false;
                filterProgramLogger().log(log::Level::notice, "the content filter is not enabled: MuveloFilter holds nothing");
            }
        } catch (const std::exception& e) {
            filterProgramLogger().log(log::Level::error, std::string("MuveloFilter cannot hold: ") + e.what());
            // Read again next time.
            read_ = false;
        }
    }

    // The filter's copy of the routing reaches the rule store on its actor: until it is there a held
    // program would not be known as held. A table an earlier run left drops every new flow meanwhile.
    void awaitRulesInStore() {
        if (filter_->state().protectedRuleCount == 0) return;
        for (int waited = 0; waited < 500; ++waited) {
            const auto state = graph_.ruleSnapshot().state();
            if (!state.entries().empty() || !state.identifierRules().empty()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        filterProgramLogger().log(log::Level::error, "the rule store did not take the kill switch's routing within 5 s");
    }

    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        link_->stop();
        queue_->stop();
        running_ = false;
        if (started_) filter_->stopFilter(0, [] {});
    }

private:
    provider::ConfigurationFile file_;
    muvelo::ExtensionGraph& graph_;
    muvelo::ProxyServingGate& gate_;
    std::shared_ptr<muvelo::MuveloFilterProvider> filter_;
    std::unique_ptr<capture::FilterHost> queue_;
    std::unique_ptr<host::ServingLinkServer> link_;
    std::mutex mutex_;
    std::optional<provider::SavedFilterConfiguration> last_;
    bool read_ = false;
    bool loadFailed_ = false;
    bool started_ = false;
    bool running_ = false;
    bool stopped_ = false;
};

} // namespace

int main(int argc, char** argv) {
    FilterProgramArguments arguments;
    if (const auto problem = parseFilterProgramArguments(argc, argv, arguments)) {
        if (problem->empty()) std::fprintf(stderr, "usage: %s %s\n", argv[0], filterProgramUsage);
        else std::fprintf(stderr, "MuveloFilter: %s\n", problem->c_str());
        return 2;
    }
    runtime::MainQueue::catchStopSignals();
    crypto::registerMLKEM768(muvelo::portableMLKEM768());
    {
        muvelo::ExtensionGraph graph;
        {
            FilterProgram program(arguments, graph);
            program.refresh();
            // The file is replaced whole by MuveloCore's saves: read again twice a second.
            auto reread = runtime::Timer::repeating(runtime::Executor::shared().executor(), runtime::Seconds(0.5),
                                                    runtime::Seconds(0.5), [&program] { program.refresh(); });
            filterProgramLogger().log(log::Level::notice, "MuveloFilter is ready; serving link: " + arguments.link);
            const int signal = runtime::MainQueue::run();
            filterProgramLogger().log(log::Level::notice, "MuveloFilter stopping (signal " + std::to_string(signal) + ")");
            reread.cancel();
            program.stop();
        }
        if (!graph.drain(std::chrono::seconds(5)))
            filterProgramLogger().log(log::Level::notice, "MuveloFilter stopping with identifications still running");
        runtime::stopEventLoops();
        runtime::stopSharedExecutors();
    }
    return 0;
}

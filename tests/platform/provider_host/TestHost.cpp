// A MuveloCore stand-in for the two-process tests: the real extension host with scripted providers.
#include "platform/host/AppLink.h"
#include "platform/host/ExtensionHost.h"
#include "tests/support/Bytes.h"

#include <chrono>
#include <climits>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

using namespace muvelo;
using namespace muvelo::platform::provider;
using namespace muvelo::platform::host;

namespace {

// Completes later on a thread of its own, as a provider that does real work would.
void later(int milliseconds, std::function<void()> work) {
    // The thread is detached and outlives this call, so the work must own whatever it uses. The
    // callers below capture by value for that reason.
    std::thread([milliseconds, work = std::move(work)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        work();
    }).detach();
}

// Its behaviour is steered from outside: the provider configuration decides how the start goes,
// and the text of an app message picks the reply. It must be owned by a shared pointer, as the
// factory in main does, or shared_from_this throws.
class ScriptedProvider final : public TransparentProxyProviderBase, public std::enable_shared_from_this<ScriptedProvider> {
public:
    void startProxy(std::optional<PlistDictionary> options, StartCompletion completion) override {
        {
            std::lock_guard lock(mutex_);
            options_ = std::move(options);
        }
        // The key's presence alone makes the start fail; its value is not read.
        if (protocolConfiguration().providerConfiguration.count("failStart") != 0) {
            later(100, [completion] { completion(ProviderError("com.ravik.Muvelo", -4, "The start was refused")); });
            return;
        }
        TransparentProxyNetworkSettings settings;
        settings.includedNetworkRules.push_back(NetworkRule::everyRemote(NetworkRuleProtocol::tcp, TrafficDirection::outbound));
        // The start's completion is handed to the settings call, so the start finishes with the
        // result of applying the settings. The captured pointer keeps the provider alive through
        // the delay.
        later(100, [self = shared_from_this(), settings, completion] { self->setTunnelNetworkSettings(settings, completion); });
    }

    void stopProxy(int reason, std::function<void()> completion) override {
        {
            std::lock_guard lock(mutex_);
            lastStopReason_ = reason;
        }
        later(100, std::move(completion));
    }

    void handleAppMessage(Bytes message, MessageCompletion completion) override {
        const std::string request(message.begin(), message.end());
        // "silent" leaves the completion uncalled, which gives the caller a request that is never
        // answered.
        if (!completion || request == "silent") return;
        // The delay depends on the length: "echo:a" has 6 characters and waits 30 ms, while
        // "echo:ab" has 7 and waits 0 ms, so the later request can be answered first. The reply is
        // the text after the prefix.
        if (request.rfind("echo:", 0) == 0) {
            // Replies leave out of order, so pairing is the channel's work.
            later(static_cast<int>(request.size() % 7) * 5,
                  [completion, request] { completion(testsupport::ascii(request.substr(5))); });
            return;
        }
        if (request == "options") {
            std::string listing;
            std::lock_guard lock(mutex_);
            if (options_) {
                // Each entry becomes "key=value;", with "?" for a value that is not a string:
                // a="1" and b=2 give "a=1;b=?;". A start without options gives an empty listing.
                for (const auto& [key, value] : *options_) {
                    listing += key + "=" + (value.asString() ? *value.asString() : std::string("?")) + ";";
                }
            }
            completion(testsupport::ascii(listing));
            return;
        }
        if (request == "startupConfig") {
            const auto configuration = protocolConfiguration().providerConfiguration;
            const auto it = configuration.find("startupConfig");
            // An absent or non-data entry gives empty bytes, which differs from the empty optional
            // that answers an unknown request.
            completion(it != configuration.end() && it->second.asData() ? *it->second.asData() : Bytes());
            return;
        }
        completion(std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<PlistDictionary> options_;
    int lastStopReason_ = -1;
};

class AllowingFilter final : public FilterDataProviderBase {
public:
    void startFilter(ErrorCompletion completion) override { completion(std::nullopt); }
    void stopFilter(int, std::function<void()> completion) override { completion(); }
    FilterNewFlowVerdict handleNewFlow(const FilterSocketFlow&) override { return FilterNewFlowVerdict::allowVerdict(); }
};

} // namespace

int main(int argc, char** argv) {
    // The link to the app that started it, as MuveloCore reads it; every other argument is MuveloCore's
    // and means nothing here.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // The prefix is 11 characters long, so "--app-link=3" passes 3.
        if (argument.rfind("--app-link=", 0) == 0) watchAppLink(std::atoi(argument.c_str() + 11));
    }
    auto options = HostOptions::forMode(HostMode::user);
    char self[PATH_MAX] = {};
    // readlink writes no terminating zero. The zero-filled buffer and the size less one leave one
    // in place, even for a path cut at the limit.
    if (::readlink("/proc/self/exe", self, sizeof self - 1) > 0) options.installedPath = self;
    if (const char* app = std::getenv("MUVELO_TEST_REQUIRED_PEER")) options.peers.requiredExecutable = app;
    ProviderFactory factory;
    factory.makeTransparentProxyProvider = [] { return std::make_shared<ScriptedProvider>(); };
    factory.makeFilterDataProvider = [] { return std::make_shared<AllowingFilter>(); };
    return ExtensionHost::run(options, factory);
}

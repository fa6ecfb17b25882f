#include "platform/provider/HostDiagnostics.h"

#include "platform/provider/detail/HostClient.h"
#include "platform/runtime/MainQueue.h"

#include <nlohmann/json.hpp>

namespace muvelo::platform::provider {

namespace {

void hostDiagnosticsAsk(nlohmann::json request, std::function<void(const nlohmann::json*)> done) {
    detail::managerClient().request(std::move(request), [done = std::move(done)](std::optional<ProviderError> error,
                                                                                const nlohmann::json& reply) {
        std::optional<nlohmann::json> answer;
        if (!error && reply.is_object() && reply.value("ok", false)) answer = reply;
        runtime::MainQueue::async([done, answer] { done(answer ? &*answer : nullptr); });
    });
}

} // namespace

void raiseHostLogLevels(std::chrono::seconds span, std::function<void(bool)> done) {
    hostDiagnosticsAsk({{"op", "log.raise"}, {"seconds", span.count()}},
                       [done = std::move(done)](const nlohmann::json* reply) { done(reply != nullptr); });
}

void restoreHostLogLevels(std::function<void(bool)> done) {
    hostDiagnosticsAsk({{"op", "log.restore"}}, [done = std::move(done)](const nlohmann::json* reply) { done(reply != nullptr); });
}

void readHostJournal(double since, double until, std::function<void(std::optional<std::string>)> done) {
    hostDiagnosticsAsk({{"op", "log.read"}, {"since", since}, {"until", until}},
                       [done = std::move(done)](const nlohmann::json* reply) {
                           if (!reply) return done(std::nullopt);
                           const auto text = reply->find("text");
                           if (text == reply->end() || !text->is_string()) return done(std::nullopt);
                           done(text->get<std::string>());
                       });
}

} // namespace muvelo::platform::provider

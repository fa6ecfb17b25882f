#include "platform/provider/FilterManager.h"

#include "platform/provider/ConfigurationJSON.h"
#include "platform/provider/detail/HostClient.h"
#include "platform/runtime/MainQueue.h"

namespace muvelo::platform::provider {

using nlohmann::json;

namespace {

// The host's transport failures read as the filter manager's own error, its text telling what failed
// (a host that cannot be reached, or that refused to come up): callers go by the code, a log by the text.
std::optional<ProviderError> asFilterError(std::optional<ProviderError> error) {
    if (!error || error->domain() == errorDomain::filter) return error;
    const ProviderError internal = filterError(FilterErrorCode::configurationInternalError);
    return ProviderError(internal.domain(), internal.code(), internal.description() + ": " + error->description());
}

} // namespace

FilterManager& FilterManager::shared() {
    static FilterManager* manager = new FilterManager();
    return *manager;
}

void FilterManager::loadFromPreferences(Completion completion) {
    // Each answer hands the completion on rather than keeping a copy: the client's thread must hold nothing
    // of the caller's (its continuation's executor) once the main queue has run it.
    detail::managerClient().request({{"op", "config.load"}}, [this, completion = std::move(completion)](
                                                                 std::optional<ProviderError> error, const json& reply) mutable {
        std::optional<SavedFilterConfiguration> saved;
        if (!error) saved = wire::configurationsFromJSON(reply.value("configurations", json(nullptr))).filter;
        runtime::MainQueue::async([this, completion = std::move(completion), error = asFilterError(error), saved] {
            if (!error) {
                providerConfiguration = saved ? saved->providerConfiguration : std::nullopt;
                localizedDescription = saved ? saved->localizedDescription : std::string();
                isEnabled = saved && saved->isEnabled;
            }
            if (completion) completion(error);
        });
    });
}

void FilterManager::saveToPreferences(Completion completion) {
    if (!providerConfiguration) {
        runtime::MainQueue::async([completion] {
            if (completion) completion(filterError(FilterErrorCode::configurationInvalid));
        });
        return;
    }
    SavedFilterConfiguration saved{localizedDescription, isEnabled, providerConfiguration};
    detail::managerClient().request({{"op", "config.save"}, {"filter", wire::toJSON(saved)}},
                                         [completion = std::move(completion)](std::optional<ProviderError> error, const json&) mutable {
                                             runtime::MainQueue::async([completion = std::move(completion), error = asFilterError(error)] {
                                                 if (completion) completion(error);
                                             });
                                         });
}

void FilterManager::removeFromPreferences(Completion completion) {
    detail::managerClient().request({{"op", "config.remove"}, {"filter", true}},
                                         [this, completion = std::move(completion)](std::optional<ProviderError> error, const json&) mutable {
                                             runtime::MainQueue::async([this, completion = std::move(completion), error = asFilterError(error)] {
                                                 if (!error) {
                                                     providerConfiguration.reset();
                                                     isEnabled = false;
                                                 }
                                                 if (completion) completion(error);
                                             });
                                         });
}

} // namespace muvelo::platform::provider

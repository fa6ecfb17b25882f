#pragma once

#include "platform/provider/FilterDataProvider.h"
#include "platform/provider/ProviderError.h"

#include <functional>
#include <optional>
#include <string>

namespace muvelo::platform::provider {

// Posted through runtime::NotificationCenter::defaultCenter() when the saved filter configuration
// changed (no object).
inline constexpr const char* filterConfigurationDidChangeNotification = "NEFilterConfigurationDidChangeNotification";

// The app's one content-filter configuration. Members are edited on the main thread; completions
// run on the main queue with errors in NEFilterErrorDomain (configurationInvalid without a provider
// configuration, configurationInternalError when the host cannot be reached or cannot save).
class FilterManager {
public:
    using Completion = std::function<void(std::optional<ProviderError>)>;

    static FilterManager& shared();

    void loadFromPreferences(Completion completion);
    void saveToPreferences(Completion completion);
    void removeFromPreferences(Completion completion);

    std::optional<FilterProviderConfiguration> providerConfiguration;
    std::string localizedDescription;
    bool isEnabled = false;

private:
    FilterManager() = default;
};

} // namespace muvelo::platform::provider

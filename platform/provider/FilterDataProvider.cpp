#include "platform/provider/FilterDataProvider.h"

#include "platform/runtime/Executor.h"

namespace muvelo::platform::provider {

FilterDataProviderBase::FilterDataProviderBase() = default;
FilterDataProviderBase::~FilterDataProviderBase() = default;

void FilterDataProviderBase::apply(std::optional<FilterSettings> settings, ErrorCompletion completion) {
    std::shared_ptr<FilterSettingsSink> sink;
    {
        std::lock_guard lock(mutex_);
        sink = sink_;
    }
    // The sink may answer after the provider is gone: the record outlives it.
    auto finish = [applied = applied_, settings, completion](std::optional<ProviderError> error) {
        if (!error) {
            std::lock_guard lock(applied->mutex);
            applied->settings = settings;
        }
        runtime::Executor::shared().async([completion, error = std::move(error)] {
            if (completion) completion(error);
        });
    };
    if (!sink) {
        finish(std::nullopt);
        return;
    }
    sink->apply(settings, finish);
}

FilterProviderConfiguration FilterDataProviderBase::filterConfiguration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

FilterDataProviderBase::Observation FilterDataProviderBase::observeFilterConfiguration(std::function<void()> changed) {
    auto token = std::make_shared<Observer>();
    token->changed = std::move(changed);
    std::lock_guard lock(mutex_);
    observers_.push_back(token);
    return Observation(std::move(token));
}

void FilterDataProviderBase::setFilterConfiguration(FilterProviderConfiguration configuration) {
    std::vector<std::weak_ptr<Observer>> observers;
    {
        std::lock_guard lock(mutex_);
        configuration_ = std::move(configuration);
        std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
        observers = observers_;
    }
    for (auto& weak : observers) {
        runtime::Executor::shared().async([weak] {
            auto observer = weak.lock();
            if (observer && !observer->cancelled) observer->changed();
        });
    }
}

void FilterDataProviderBase::attachSettingsSink(std::shared_ptr<FilterSettingsSink> sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

std::optional<FilterSettings> FilterDataProviderBase::appliedSettings() const {
    std::lock_guard lock(applied_->mutex);
    return applied_->settings;
}

} // namespace muvelo::platform::provider

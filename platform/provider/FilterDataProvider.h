#pragma once

#include "platform/foundation/Bytes.h"
#include "platform/foundation/UUID.h"
#include "platform/provider/AppProxyFlow.h"
#include "platform/provider/NetworkRules.h"
#include "platform/provider/PlistValue.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::platform::provider {

// The content filter's saved configuration as the provider reads it.
struct FilterProviderConfiguration {
    bool filterSockets = false;
    bool filterPackets = false;
    std::string filterDataProviderBundleIdentifier;
    // {"routing": data, "revision": integer} as the app writes it.
    std::optional<PlistDictionary> vendorConfiguration;

    friend bool operator==(const FilterProviderConfiguration&, const FilterProviderConfiguration&) = default;
};

enum class FilterAction { allow, drop, filterData };

struct FilterRule {
    NetworkRule networkRule;
    FilterAction action = FilterAction::filterData;
    friend bool operator==(const FilterRule&, const FilterRule&) = default;
};

// Which flows the provider is asked about: the first matching rule's action, else the default.
struct FilterSettings {
    std::vector<FilterRule> rules;
    FilterAction defaultAction = FilterAction::filterData;
    friend bool operator==(const FilterSettings&, const FilterSettings&) = default;
};

// A new socket flow of some app of the machine.
struct FilterSocketFlow {
    int socketProtocol = 0; // IPPROTO_TCP or IPPROTO_UDP
    std::optional<Bytes> sourceAppAuditToken;
    // Linux has no process acting for an app: the app's own token.
    std::optional<Bytes> sourceProcessAuditToken;
    UUID identifier;
    std::optional<HostEndpoint> remoteEndpoint;
};

class FilterNewFlowVerdict {
public:
    static FilterNewFlowVerdict allowVerdict() { return FilterNewFlowVerdict(false); }
    static FilterNewFlowVerdict dropVerdict() { return FilterNewFlowVerdict(true); }
    bool drops() const noexcept { return drop_; }
    friend bool operator==(const FilterNewFlowVerdict&, const FilterNewFlowVerdict&) = default;

private:
    explicit FilterNewFlowVerdict(bool drop) : drop_(drop) {}
    bool drop_;
};

// Where applied filter settings go: the packet queue of the transparent source, a record elsewhere.
class FilterSettingsSink {
public:
    virtual ~FilterSettingsSink() = default;
    virtual void apply(const std::optional<FilterSettings>& settings, ErrorCompletion done) = 0;
};

// The content-filter data provider that the system derives from. handleNewFlow is called
// synchronously on many threads for every new flow of the machine and must answer at once.
class FilterDataProviderBase {
public:
    virtual ~FilterDataProviderBase();
    FilterDataProviderBase(const FilterDataProviderBase&) = delete;
    FilterDataProviderBase& operator=(const FilterDataProviderBase&) = delete;

    // `completion` must be called exactly once.
    virtual void startFilter(ErrorCompletion completion) = 0;
    virtual void stopFilter(int reason, std::function<void()> completion) = 0;
    virtual FilterNewFlowVerdict handleNewFlow(const FilterSocketFlow& flow) = 0;

    // Applies the settings (none: every flow allowed without asking); the completion runs on the
    // shared executor once the settings are in force.
    void apply(std::optional<FilterSettings> settings, ErrorCompletion completion);
    FilterProviderConfiguration filterConfiguration() const;

    // Calls `changed` on the shared executor after each later change of the configuration (never for
    // the value already there), while the observation lives.
    struct Observer {
        std::function<void()> changed;
        std::atomic<bool> cancelled{false};
    };
    class Observation {
    public:
        Observation() = default;
        Observation(Observation&&) noexcept = default;
        Observation& operator=(Observation&& other) noexcept {
            cancel();
            token_ = std::move(other.token_);
            return *this;
        }
        ~Observation() { cancel(); }
        void cancel() noexcept {
            if (token_) token_->cancelled = true;
            token_.reset();
        }

    private:
        friend class FilterDataProviderBase;
        explicit Observation(std::shared_ptr<Observer> token) : token_(std::move(token)) {}
        std::shared_ptr<Observer> token_;
    };
    [[nodiscard]] Observation observeFilterConfiguration(std::function<void()> changed);

    // For the host and the test driver.
    void setFilterConfiguration(FilterProviderConfiguration configuration);
    void attachSettingsSink(std::shared_ptr<FilterSettingsSink> sink);
    // The settings last applied with success (none before, or after settings were removed).
    std::optional<FilterSettings> appliedSettings() const;

protected:
    FilterDataProviderBase();

private:
    mutable std::mutex mutex_;
    FilterProviderConfiguration configuration_;
    std::shared_ptr<FilterSettingsSink> sink_;
    struct Applied {
        std::mutex mutex;
        std::optional<FilterSettings> settings;
    };
    std::shared_ptr<Applied> applied_ = std::make_shared<Applied>();
    std::vector<std::weak_ptr<Observer>> observers_;
};

} // namespace muvelo::platform::provider

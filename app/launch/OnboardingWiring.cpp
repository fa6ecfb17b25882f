#include "app/launch/OnboardingWiring.h"

#include "app/configuration/LiveEditingEnvironment.h"
#include "app/configuration/ProxyFormState.h"
#include "app/rules/ComponentScanner.h"

namespace muvelo {

namespace {

class OnboardingComponentScan final : public RuleComponentScan {
public:
    explicit OnboardingComponentScan(const ComponentScanner& scanner) : scanner_(scanner) {}
    asio::awaitable<std::vector<ComponentScanner::ScannedComponent>> scan(std::string appBundlePath) override {
        ComponentScanner::ScanResult result = co_await scanner_.scan(std::move(appBundlePath));
        co_return result.allComponents();
    }

private:
    const ComponentScanner& scanner_;
};

class LiveOnboardingDependencies final : public OnboardingDependencies {
public:
    LiveOnboardingDependencies(ProxyFormServices& proxies, LiveEditingEnvironment& editing, AppResolver& resolver,
                               const ComponentScanner& components)
        : proxies_(proxies), editing_(editing), resolver_(resolver), scan_(components) {}

    ProxyEditingService::Dependencies& proxies() override { return proxies_.editing(); }
    EditingEnvironment& rules() override { return editing_; }
    EditingEnvironment& configurations() override { return editing_; }
    asio::awaitable<std::optional<TLSPreflightFailure>> tlsPreflight(ProxyDraft draft, std::optional<ProxyServerProfile> edited) override {
        std::optional<TLSPreflightFailure> failure = co_await proxies_.tlsPreflight(std::move(draft), std::move(edited));
        co_return failure;
    }
    asio::awaitable<ResolvedApp> resolveApp(std::string path) override {
        ResolvedApp app = co_await resolver_.resolvePath(std::move(path));
        co_return app;
    }
    asio::awaitable<RuleTargetResolver::Target> resolveTarget(std::string path) override {
        RuleTargetResolver::Target target = co_await RuleTargetResolver::resolve(std::move(path), resolver_, scan_);
        co_return target;
    }

private:
    ProxyFormServices& proxies_;
    LiveEditingEnvironment& editing_;
    AppResolver& resolver_;
    OnboardingComponentScan scan_;
};

} // namespace

std::unique_ptr<OnboardingDependencies> liveOnboardingDependencies(ProxyFormServices& proxies, LiveEditingEnvironment& editing,
                                                                   AppResolver& resolver, const ComponentScanner& components) {
    return std::make_unique<LiveOnboardingDependencies>(proxies, editing, resolver, components);
}

} // namespace muvelo

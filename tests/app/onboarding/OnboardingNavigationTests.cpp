// The wizard's navigation row over its model, offscreen: which buttons a step offers, and what each
// press does.
#include "app/onboarding/OnboardingNavigationButtons.h"
#include "app/onboarding/OnboardingViewModel.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QPushButton>

#include <stdexcept>

namespace muvelo {
namespace onboardingnavigationtest {

// Navigation reaches none of the services.
struct Unreached final : OnboardingDependencies, OnboardingBackupRestore {
    ProxyEditingService::Dependencies& proxies() override { throw std::logic_error("proxies"); }
    EditingEnvironment& rules() override { throw std::logic_error("rules"); }
    EditingEnvironment& configurations() override { throw std::logic_error("configurations"); }
    asio::awaitable<std::optional<TLSPreflightFailure>> tlsPreflight(ProxyDraft, std::optional<ProxyServerProfile>) override {
        throw std::logic_error("tlsPreflight");
    }
    asio::awaitable<ResolvedApp> resolveApp(std::string) override { throw std::logic_error("resolveApp"); }
    asio::awaitable<RuleTargetResolver::Target> resolveTarget(std::string) override { throw std::logic_error("resolveTarget"); }
    BackupImportPlan loadPlan(const std::string&, platform::store::ModelContext&) override { throw std::logic_error("loadPlan"); }
};

TEST(OnboardingNavigationTest, BackSkipAndTheMainButton) {
    testsupport::qtApplication();
    Unreached services;
    OnboardingViewModel model(services, services);
    OnboardingNavigationButtons plain(model, "Continue", false);
    EXPECT_TRUE(plain.backButton()->isHidden()) << "no Back on the first step";
    EXPECT_TRUE(plain.skipButton()->isHidden());

    plain.nextButton()->click();
    EXPECT_EQ(model.currentStep(), OnboardingStep::installExtension);
    EXPECT_FALSE(plain.backButton()->isHidden());
    plain.backButton()->click();
    EXPECT_EQ(model.currentStep(), OnboardingStep::welcome);

    model.goTo(OnboardingStep::addRule);
    int ownActions = 0;
    OnboardingNavigationButtons own(model, "Continue", true, [&] { ++ownActions; });
    own.setCanGoNext(false);
    own.nextButton()->click();
    EXPECT_EQ(ownActions, 0) << "a disabled main button does nothing";
    own.setCanGoNext(true);
    own.nextButton()->click();
    EXPECT_EQ(ownActions, 1);
    EXPECT_EQ(model.currentStep(), OnboardingStep::addRule) << "the step's own action instead of the move";
    own.skipButton()->click();
    EXPECT_EQ(model.currentStep(), OnboardingStep::done);
    EXPECT_TRUE(own.backButton()->isHidden()) << "no Back on the last step";
}

} // namespace onboardingnavigationtest
} // namespace muvelo

#include "app/launch/RuleEditorWiring.h"

#include "app/launch/AppGraph.h"
#include "app/launch/KillSwitchWiring.h"
#include "app/shell/FeatureFlags.h"
#include "app/shell/MainActor.h"

namespace muvelo {

// The walk of the app's install folder; the form itself leaves the main app out of the child rules.
class LiveRuleEditor::Components final : public RuleComponentScanning {
public:
    explicit Components(const ComponentScanner& scanner) : scanner_(scanner) {}
    asio::awaitable<std::vector<ComponentScanner::ScannedComponent>> scan(std::string appBundlePath) override {
        ComponentScanner::ScanResult result = co_await scanner_.scan(std::move(appBundlePath));
        co_return result.allComponents();
    }

private:
    const ComponentScanner& scanner_;
};

class LiveRuleEditor::Outbounds final : public RuleFormOutbounds {
public:
    explicit Outbounds(const OutboundDirectorySource& source) : source_(source) {}
    std::vector<OutboundDirectory::Entry> entries() override {
        const OutboundDirectory& directory = source_.directory();
        std::vector<OutboundDirectory::Entry> all = directory.groups;
        all.insert(all.end(), directory.proxies.begin(), directory.proxies.end());
        return all;
    }

private:
    const OutboundDirectorySource& source_;
};

LiveRuleEditor::LiveRuleEditor(AppGraph& configuration, const ComponentScanner& components)
    : configuration_(configuration), identities_(ToolIdentitySource::live()), locator_(InstalledAppLocator::live()),
      resolver_(*identities_, *locator_, MainActor::current().clock()), components_(std::make_unique<Components>(components)),
      outbounds_(std::make_unique<Outbounds>(configuration.outbounds())) {}

LiveRuleEditor::~LiveRuleEditor() = default;

RuleEditorOpening* LiveRuleEditor::opening() {
    std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer();
    if (!store) return nullptr;
    if (!presenter_) {
        const FeatureFlags& flags = configuration_.featureFlags();
        RuleKillSwitchFilter* killSwitch = &configuration_.killSwitch();
        RuleFormEnvironment environment{store->mainContext(), configuration_.editing(), resolver_, *components_,
                                        MainActor::current().clock(), flags.advancedTargetFilters(),
                                        killSwitch, configuration_.background(), &desktopEntries_};
        presenter_ = std::make_unique<RuleFormPresenter>(environment, *outbounds_);
    }
    return presenter_.get();
}

} // namespace muvelo

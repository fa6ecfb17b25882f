#include "app/launch/RulePageWiring.h"

namespace muvelo {

namespace {

class SwitchServiceActiveConfiguration final : public ActiveConfigurationReading {
public:
    explicit SwitchServiceActiveConfiguration(ConfigurationSwitchService& switches) : switches_(switches) {}
    std::optional<UUID> activeConfigurationID() override { return switches_.activeConfigurationID(); }

private:
    ConfigurationSwitchService& switches_;
};

class PresentedRuleEditorSheets final : public RuleEditorSheets {
public:
    explicit PresentedRuleEditorSheets(std::function<RuleEditorOpening*()> opening) : opening_(std::move(opening)) {}
    void openForAdd(QWidget* parent, const std::optional<std::string>& bundleID, const std::optional<std::string>& path) override {
        if (RuleEditorOpening* opening = opening_()) opening->presentAdd(parent, bundleID, path);
    }
    void openForEdit(const UUID& ruleID, QWidget* parent) override {
        if (RuleEditorOpening* opening = opening_()) opening->presentEdit(ruleID, parent);
    }

private:
    std::function<RuleEditorOpening*()> opening_;
};

} // namespace

std::unique_ptr<ActiveConfigurationReading> activeConfigurationReading(ConfigurationSwitchService& switches) {
    return std::make_unique<SwitchServiceActiveConfiguration>(switches);
}

std::unique_ptr<RuleEditorSheets> presentedRuleEditorSheets(std::function<RuleEditorOpening*()> opening) {
    return std::make_unique<PresentedRuleEditorSheets>(std::move(opening));
}

std::unique_ptr<ScriptPackageSource> installedScriptPackageSource(const std::string& home, asio::any_io_executor background) {
    return ScriptPackageSource::over(ScriptPackageScanner(ScriptPackageScanner::Folders::standard(home)), std::move(background));
}

} // namespace muvelo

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

class UnjoinedRuleEditorSheets final : public RuleEditorSheets {
public:
    void openForAdd(QWidget*, const std::optional<std::string>&, const std::optional<std::string>&) override {}
    void openForEdit(const UUID&, QWidget*) override {}
};

class UnjoinedRuleKillSwitchFilter final : public RuleKillSwitchFilter {
public:
    bool extensionAvailable() override { return false; }
    std::optional<State> state() override { return std::nullopt; }
    bool hasConsent() override { return false; }
    void enableQuietly(std::function<void(std::optional<QString>)> done) override { done(QString()); }
    void openInstallSheet(QWidget*, const std::optional<QString>&, std::function<void()>) override {}
};

class UnjoinedScriptPackageSource final : public ScriptPackageSource {
public:
    asio::awaitable<std::vector<ScannedScript>> scanAll() override { co_return std::vector<ScannedScript>{}; }
};

} // namespace

std::unique_ptr<ActiveConfigurationReading> activeConfigurationReading(ConfigurationSwitchService& switches) {
    return std::make_unique<SwitchServiceActiveConfiguration>(switches);
}

std::unique_ptr<RuleEditorSheets> unjoinedRuleEditorSheets() { return std::make_unique<UnjoinedRuleEditorSheets>(); }

std::unique_ptr<RuleKillSwitchFilter> unjoinedRuleKillSwitchFilter() { return std::make_unique<UnjoinedRuleKillSwitchFilter>(); }

std::unique_ptr<ScriptPackageSource> unjoinedScriptPackageSource() { return std::make_unique<UnjoinedScriptPackageSource>(); }

} // namespace muvelo

#pragma once

// The rules page's live services: the active configuration from the switch service, the rule editor
// sheet and the installed scripts.

#include "app/configuration/ConfigurationSwitchService.h"
#include "app/rules/RuleFormPresenter.h"
#include "app/rules/RuleListServices.h"
#include "app/rules/ScriptPackageSource.h"

#include <functional>
#include <memory>
#include <string>

namespace muvelo {

std::unique_ptr<ActiveConfigurationReading> activeConfigurationReading(ConfigurationSwitchService& switches);
// The page's Add and Edit open the rule editor; `opening` answers none while no store is open, and
// then nothing opens.
std::unique_ptr<RuleEditorSheets> presentedRuleEditorSheets(std::function<RuleEditorOpening*()> opening);
// The scripts and packages installed in the user's usual folders under `home`, looked for on `background`.
std::unique_ptr<ScriptPackageSource> installedScriptPackageSource(const std::string& home, asio::any_io_executor background);

} // namespace muvelo

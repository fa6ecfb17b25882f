#pragma once

// The rules page's live services: the active configuration from the switch service, the rule editor
// sheet and the kill switch's filter (stand-ins until those exist), and the installed scripts.

#include "app/configuration/ConfigurationSwitchService.h"
#include "app/rulepages/RuleListServices.h"
#include "app/rules/ScriptPackageSource.h"

#include <memory>

namespace muvelo {

std::unique_ptr<ActiveConfigurationReading> activeConfigurationReading(ConfigurationSwitchService& switches);
// Least version: the rule editor sheet takes its place once it exists; until then it opens nothing.
std::unique_ptr<RuleEditorSheets> unjoinedRuleEditorSheets();
// Least version: the kill switch's coordinator takes its place; until then the filter's state is not
// known, so turning a kill switch on asks for the installation sheet, which opens nothing.
std::unique_ptr<RuleKillSwitchFilter> unjoinedRuleKillSwitchFilter();
// Least version: the script and package scanner takes its place; until then no script is found.
std::unique_ptr<ScriptPackageSource> unjoinedScriptPackageSource();

} // namespace muvelo

#pragma once

// What a restored rule whose Target Hosts or Target Ports the parser refused tells the user, in an
// interface language: the rule's name, which of the two filters, and the parser's complaint, all in that
// language. In English the complaint is the parser's own description.

#include "app/shell/AppLanguage.h"
#include "shared/filters/FilterLanguage.h"

#include <QString>

#include <string>

namespace muvelo {

// The parser's complaint in `language`.
QString hostPortMatcherErrorText(const HostPortMatcherError& error, AppLanguage::Case language);
// "Rule “name” was restored with an invalid Target Hosts entry: …" (Target Ports for the port cases).
QString ruleFilterIssueText(const std::string& ruleName, const HostPortMatcherError& error, AppLanguage::Case language);

} // namespace muvelo

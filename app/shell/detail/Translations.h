#pragma once

#include <string_view>
#include <unordered_map>

namespace muvelo::detail {

// English key -> localised text.
using TranslationTable = std::unordered_map<std::string_view, std::string_view>;

const TranslationTable& simplifiedChineseTexts();
// Why a backup file cannot be imported, which simplifiedChineseTexts() holds too.
const TranslationTable& backupChineseTexts();
// The settings' backup row.
const TranslationTable& backupSectionChineseTexts();
// The proxy sheet's texts, which simplifiedChineseTexts() holds too.
const TranslationTable& proxyEditorChineseTexts();
// The rule editor's texts, which simplifiedChineseTexts() holds too.
const TranslationTable& ruleEditorChineseTexts();
// The proxy sheet's protocol sections' texts, which simplifiedChineseTexts() holds too.
const TranslationTable& protocolSectionChineseTexts();
// The proxy sheet's protocol sections' texts, which simplifiedChineseTexts() holds too.
const TranslationTable& proxySectionChineseTexts();
// The rules page's texts, which simplifiedChineseTexts() holds too.
const TranslationTable& rulePageChineseTexts();
// The subscription values' texts, which simplifiedChineseTexts() holds too.
const TranslationTable& subscriptionChineseTexts();
// The child-rules window's and the rule file sheets' texts, which simplifiedChineseTexts() holds too.
const TranslationTable& childRuleChineseTexts();
// The subscriptions page's texts, which simplifiedChineseTexts() holds too.
const TranslationTable& subscriptionPageChineseTexts();
const TranslationTable& relativeDateChineseTexts();
// The connection failure explanations, which simplifiedChineseTexts() holds too.
const TranslationTable& failureExplanationChineseTexts();
// A latency test's failure labels, sentences and the latency cell's hints, which simplifiedChineseTexts() holds too.
const TranslationTable& latencyFailureChineseTexts();
// The dashboard's texts, which simplifiedChineseTexts() holds too.
const TranslationTable& dashboardChineseTexts();
// The kill switch's sheet, warnings and the extension approval guidance.
const TranslationTable& killSwitchChineseTexts();
// The proxies, groups, rules and dashboard pages' later texts, which simplifiedChineseTexts() holds too.
const TranslationTable& pageGapChineseTexts();

// The connections page's texts, which simplifiedChineseTexts() holds too.
const TranslationTable& connectionPageChineseTexts();
// The first-run wizard's texts, which simplifiedChineseTexts() holds too.
const TranslationTable& onboardingChineseTexts();
// The first-run wizard's pages and the approval guidance, which simplifiedChineseTexts() holds too.
const TranslationTable& onboardingPagesChineseTexts();
// The traffic page's texts, which simplifiedChineseTexts() holds too.
const TranslationTable& trafficPageChineseTexts();
// The Automation page's, the Wi-Fi rule form's and the coexistence alerts' texts.
const TranslationTable& automationChineseTexts();
// The settings page's texts, which simplifiedChineseTexts() holds too.
const TranslationTable& settingsPageChineseTexts();
// Texts the pages showed in English, found by walking them in Chinese.
const TranslationTable& visibleTextChineseTexts();
// What screen readers say for controls whose own text does not say it.
const TranslationTable& accessibilityChineseTexts();

} // namespace muvelo::detail

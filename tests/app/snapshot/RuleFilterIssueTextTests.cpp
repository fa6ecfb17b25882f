// The restored-rules notice's lines: in English the parser's own words, in Simplified Chinese no English
// word but the entries themselves.
#include "app/snapshot/RuleFilterIssueText.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

namespace muvelo {
namespace {

// Each row is checked twice: the English notice must match word for word, built from the error's
// own description, while the Chinese one is stripped of its entries and searched for leftover
// Latin letters.
TEST(RuleFilterIssueText, EveryParserComplaintIsInTheInterfaceLanguage) {
    testsupport::qtApplication();
    using E = HostPortMatcherError;
    struct Row {
        E error;
        const char* filter; // which of the two the English line names
        std::vector<std::string> tokens;
    };
    // The manual rewrite carries no replacement, yet its row also lists "*.example.com", so the
    // Chinese line may show that pattern as a sample without failing the letter check.
    const Row rows[] = {
        {E::invalidHostToken("exa mple.com"), "Hosts", {"exa mple.com"}},
        {E::invalidPortToken("http"), "Ports", {"http"}},
        {E::portOutOfRange("70000"), "Ports", {"70000"}},
        {E::portRangeReversed("90-80"), "Ports", {"90-80"}},
        {E::unsupportedHostToken("*example.com", HostTokenRewrite::replace("*.example.com")), "Hosts",
         {"*example.com", "*.example.com"}},
        {E::unsupportedHostToken("a.com b.com", HostTokenRewrite::split({"a.com", "b.com"})), "Hosts", {"a.com b.com", "a.com", "b.com"}},
        {E::unsupportedHostToken("*", HostTokenRewrite::drop()), "Hosts", {"*"}},
        {E::unsupportedHostToken("mail.*.com", HostTokenRewrite::manual()), "Hosts", {"mail.*.com", "*.example.com"}},
        {E::exclusionNotSupportedHere("-ads.example.com"), "Hosts", {"-ads.example.com"}},
        {E::emptyToken(), "Hosts", {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.error.description());
        EXPECT_EQ(hostPortMatcherErrorText(r.error, AppLanguage::english).toStdString(), r.error.description());
        EXPECT_EQ(ruleFilterIssueText("Mail", r.error, AppLanguage::english).toStdString(),
                  std::string("Rule \u201cMail\u201d was restored with an invalid Target ") + r.filter +
                      " entry: " + r.error.description() + ". Edit the rule to correct it.");
        QString chinese = ruleFilterIssueText("Mail", r.error, AppLanguage::simplifiedChinese);
        // The longest tokens first, so that a token inside another goes with it.
        std::vector<std::string> tokens = r.tokens;
        // The rule's name is quoted in the notice and is itself Latin letters, so it has to go
        // too.
        tokens.push_back("Mail");
        // "a.com b.com" (11 characters) goes before "a.com" and "b.com" (5 each). Ties may fall
        // either way, since two different texts of equal length cannot contain one another.
        std::sort(tokens.begin(), tokens.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
        // Removal takes out every occurrence and does nothing when there is none, so a row may
        // list more than its line shows.
        for (const std::string& token : tokens) chinese.remove(QString::fromStdString(token));
        EXPECT_FALSE(chinese.contains(QRegularExpression("[A-Za-z]"))) << chinese.toStdString();
        EXPECT_TRUE(chinese.startsWith(QString::fromUtf8("规则"))) << chinese.toStdString();
    }
}

} // namespace
} // namespace muvelo

// What still uses an outbound about to be deleted, and the one message that names the first obstacle.
#include "app/proxies/editing/ProxyUsage.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using Subject = ProxyUsage::Subject;

const UUID target = UUID::random();
const UUID other = UUID::random();

TEST(ProxyUsage, CountsOnlyWhatNamesTheIDAndSortsTheNamesByCodePoint) {
    const ProxyUsage usage(target, Subject::proxy, {target, std::nullopt, other, target}, {std::nullopt, other, target}, other,
                           {{"b", {other, target}}, {"Work", {target}}, {"Äpfel", {target}}, {"None", {other}}},
                           {{"z", target}, {"A", target}, {"no front", std::nullopt}, {"elsewhere", other}});
    EXPECT_EQ(usage.ruleCount, 2);
    EXPECT_TRUE(usage.usedByDefault);
    EXPECT_FALSE(usage.usedByDiscovery);
    // Upper-case before lower-case before non-ASCII: plain code-point order, not the locale's.
    EXPECT_EQ(usage.groupNames, (std::vector<std::string>{"Work", "b", "Äpfel"}));
    EXPECT_EQ(usage.frontProxyOfNames, (std::vector<std::string>{"A", "z"}));
    EXPECT_TRUE(usage.isInUse());

    const ProxyUsage unused(target, Subject::proxy, {std::nullopt, other}, {std::nullopt}, std::nullopt, {{"G", {other}}},
                            {{"P", other}});
    EXPECT_FALSE(unused.isInUse());
    EXPECT_EQ(unused.ruleCount, 0);
    // Each finding alone is enough.
    EXPECT_TRUE(ProxyUsage(target, Subject::group, {}, {}, target, {}, {}).isInUse());
    EXPECT_TRUE(ProxyUsage(target, Subject::proxy, {}, {target}, std::nullopt, {}, {}).isInUse());
    EXPECT_TRUE(ProxyUsage(target, Subject::proxy, {}, {}, std::nullopt, {}, {{"P", target}}).isInUse());
}

TEST(ProxyUsage, TheFirstObstacleGivesTheMessageForEachSubject) {
    testsupport::qtApplication();
    struct Row {
        Subject subject;
        int rules;
        bool byDefault;
        bool byDiscovery;
        std::vector<std::string> groups;
        std::vector<std::string> fronts;
        const char* english;
    };
    const Row rows[] = {
        // Rules come before the default rule; one rule is still "app rules".
        {Subject::proxy, 1, true, true, {"G"}, {"F"},
         "This proxy is in use by 1 app rules and the default rule. Update those rules in the Rules list first, then try again."},
        {Subject::proxy, 3, false, true, {"G"}, {"F"},
         "This proxy is in use by 3 app rules. Update those rules in the Rules list first, then try again."},
        {Subject::proxy, 0, true, true, {"G"}, {}, "This proxy is in use by the default rule. Update those rules in the Rules list first, then try again."},
        // Groups before front proxies before Discovery.
        {Subject::proxy, 0, false, true, {"Home", "Office"}, {"F"},
         "This proxy is a member of the policy groups \u201CHome\u201D, \u201COffice\u201D. Remove it from those groups first, then try again."},
        {Subject::proxy, 0, false, true, {}, {"A", "B"},
         "This proxy is the front proxy of \u201CA\u201D, \u201CB\u201D. Change those proxies first, then try again."},
        {Subject::proxy, 0, false, true, {}, {},
         "Discovery is sending apps without rules through this proxy. Turn Discovery off, or pick another fallback, then try again."},
        {Subject::proxy, 0, false, false, {}, {}, "This proxy is in use. Update those rules in the Rules list first, then try again."},
        {Subject::group, 2, true, false, {}, {},
         "This policy group is in use by 2 app rules and the default rule. Update those rules in the Rules list first, then try again."},
        {Subject::group, 2, false, false, {"G"}, {},
         "This policy group is in use by 2 app rules. Update those rules in the Rules list first, then try again."},
        {Subject::group, 0, true, false, {"G"}, {},
         "This policy group is in use by the default rule. Update those rules in the Rules list first, then try again."},
        {Subject::group, 0, false, false, {"Outer"}, {"F"},
         "This policy group is a member of the policy groups \u201COuter\u201D. Remove it from those groups first, then try again."},
        {Subject::group, 0, false, true, {}, {"F"},
         "This policy group is the front proxy of \u201CF\u201D. Change those proxies first, then try again."},
        // A group that only Discovery uses has no message of its own.
        {Subject::group, 0, false, true, {}, {}, "This policy group is in use. Update those rules in the Rules list first, then try again."},
        {Subject::subscription, 4, true, false, {}, {},
         "This subscription is in use by 4 app rules and the default rule. Update those rules in the Rules list first, then try again."},
        {Subject::subscription, 4, false, false, {"G"}, {},
         "This subscription is in use by 4 app rules. Update those rules in the Rules list first, then try again."},
        {Subject::subscription, 0, true, false, {"G"}, {},
         "This subscription is in use by the default rule. Update those rules in the Rules list first, then try again."},
        {Subject::subscription, 0, false, false, {"Home", "Work"}, {},
         "The policy groups \u201CHome\u201D, \u201CWork\u201D use this subscription. Remove it from those groups first, then try again."},
        {Subject::subscription, 0, false, true, {}, {"F"},
         "This subscription is in use. Update those rules in the Rules list first, then try again."},
    };
    for (const Row& row : rows) {
        ProxyUsage usage;
        usage.subject = row.subject;
        usage.ruleCount = row.rules;
        usage.usedByDefault = row.byDefault;
        usage.usedByDiscovery = row.byDiscovery;
        usage.groupNames = row.groups;
        usage.frontProxyOfNames = row.fronts;
        EXPECT_EQ(usage.message(AppLanguage::english).toStdString(), row.english);
        // The Chinese text carries the same count and names, and is not the English one.
        const QString chinese = usage.message(AppLanguage::simplifiedChinese);
        EXPECT_NE(chinese.toStdString(), row.english);
        if (row.rules > 0) EXPECT_TRUE(chinese.contains(QString::number(row.rules))) << row.english;
        EXPECT_FALSE(chinese.contains(QStringLiteral("%1"))) << row.english;
    }
}

TEST(ProxyUsage, MadeFromTheQueryInputsTheMessagesOfTheEdgeCases) {
    testsupport::qtApplication();
    // One top-level rule and an inactive configuration's default rule: N = 1, rules first.
    EXPECT_EQ(ProxyUsage(target, Subject::proxy, {target}, {other, target}, std::nullopt, {}, {}).message(AppLanguage::english).toStdString(),
              "This proxy is in use by 1 app rules and the default rule. Update those rules in the Rules list first, then try again.");
    // A group member that is also a front proxy and Discovery's fallback: the group message, no front-proxy names.
    const QString grouped =
        ProxyUsage(target, Subject::proxy, {}, {}, target, {{"G", {target}}}, {{"Behind", target}}).message(AppLanguage::english);
    EXPECT_TRUE(grouped.startsWith(QStringLiteral("This proxy is a member of the policy groups \u201CG\u201D")));
    EXPECT_FALSE(grouped.contains(QStringLiteral("Behind")));
}

} // namespace
} // namespace muvelo

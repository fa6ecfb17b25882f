// Discovery turned on and off under a default that does not lead to direct, a switch to a
// configuration whose default does, Discovery on again through the fallback sheet (a proxy chosen,
// the alert answered Continue), then a program without a rule connecting: the page takes its rows
// on the next polls, shows them and opens their details, with nothing freed twice or read after.
#include "app/connections/ConnectionsView.h"
#include "app/connections/ConnectionsViewModel.h"
#include "app/shell/AppLanguage.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::Seconds;

UUID sequenceID(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012d", n);
    return *UUID::fromString(text);
}

// MuveloCore as the page sees it: rows appear once a program has connected; the Discovery states
// pushed are kept.
struct SequenceCore final : ConnectionsViewModel::Core {
    std::vector<ConnectionLogDTO> rows;
    struct Push {
        bool enabled;
        std::optional<OutboundReference> fallback;
    };
    std::vector<Push> pushes;
    bool isRunning() const override { return true; }
    asio::awaitable<std::vector<ConnectionLogDTO>> fetchLogs() override { co_return rows; }
    asio::awaitable<void> setLogging(bool) override { co_return; }
    asio::awaitable<void> setDiscoveryMode(bool enabled, std::optional<OutboundReference> fallback,
                                           std::optional<Date>) override {
        pushes.push_back({enabled, std::move(fallback)});
        co_return;
    }
};

struct SequenceSettings final : ConnectionsViewModel::Settings {
    std::optional<std::string> kind, proxyID;
    std::optional<bool> loggingEnabled() const override { return true; }
    void setLoggingEnabled(bool) override {}
    std::optional<std::string> discoveryFallbackKind() const override { return kind; }
    std::optional<std::string> discoveryFallbackProxyID() const override { return proxyID; }
    void setDiscoveryFallback(const std::string& k, const std::optional<std::string>& id) override {
        kind = k;
        proxyID = id;
    }
};

struct SequenceSources final : ConnectionAppLabel::Sources {
    std::optional<ResolvedApp> resolveApp(const std::string&) override { return std::nullopt; }
    ConnectionAppLabel::PathKind pathKind(const std::string&) override { return {}; }
};

struct SequenceRules final : ConnectionRuleCatalog {
    std::vector<Rule> rules() override { return {}; }
};

struct SequenceAdding final : ConnectionRuleAdding {
    void addRule(QWidget*, const std::string&, const std::optional<std::string>&) override {}
};

// The active configuration's default, switched by the test; the alert "Before You Start Discovery"
// answered Continue.
struct SequenceFallbacks final : ConnectionDiscoveryFallbacks {
    bool leadsToDirect = false;
    int asked = 0;
    struct Continue final : DiscoveryFallbackSheet::Confirmation {
        int& asked;
        explicit Continue(int& asked) : asked(asked) {}
        bool confirmStart(QWidget*) override {
            ++asked;
            return true;
        }
    } answers{asked};
    std::vector<DiscoveryFallbackChoice::Proxy> offeredProxies() override { return {{sequenceID(20), "Tokyo"}}; }
    bool defaultLeadsToDirect() override { return leadsToDirect; }
    std::optional<std::string> entryName(const UUID&) override { return std::nullopt; }
    DiscoveryFallbackSheet::Confirmation& confirmation() override { return answers; }
};

ConnectionLogDTO unruledRow(int n) {
    ConnectionLogDTO log;
    log.id = sequenceID(n);
    log.bundleID = "/usr/bin/wget";
    log.appPath = "/usr/bin/wget";
    log.destination = "example.org:443";
    log.protocolType = "TCP";
    log.action = ConnectionLogDTO::ConnectionAction::proxy;
    log.proxyName = "Tokyo";
    log.matchLevel = "Discovery Fallback";
    return log;
}

TEST(DiscoverySequence, OnOffASwitchToADirectDefaultThenOnThroughTheSheetAndAProgramWithoutARule) {
    testsupport::qtApplication();
    AppLanguage::setStoredChoice("en");
    platform::runtime::testing::VirtualTimeExecutor vt;
    auto core = std::make_shared<SequenceCore>();
    SequenceSettings settings;
    SequenceSources sources;
    EncryptedDNSDetector detector{vt.clock()};
    ConnectionsViewModel model{core, settings, sources, detector, vt.executor(), vt.executor(), vt.clock(), "com.ravik.Muvelo"};
    SequenceRules rules;
    SequenceAdding adding;
    SequenceFallbacks fallbacks;
    {
        ConnectionsView page(model, rules, adding, fallbacks);
        page.resize(1000, 600);
        page.show();
        model.activate();
        vt.runUntilIdle();

        // A policy group's default: no sheet, Discovery follows the default.
        page.discoverySwitch().click();
        vt.runUntilIdle();
        EXPECT_TRUE(model.isDiscoveryMode());
        EXPECT_EQ(page.fallbackSheet(), nullptr);
        page.discoverySwitch().click();
        vt.runUntilIdle();
        EXPECT_FALSE(model.isDiscoveryMode());

        // The switch to a configuration whose default is direct, as the page reads it.
        fallbacks.leadsToDirect = true;
        page.reloadRules();
        vt.runUntilIdle();

        page.discoverySwitch().click();
        vt.runUntilIdle();
        ASSERT_NE(page.fallbackSheet(), nullptr);
        page.fallbackSheet()->selectKind(DiscoveryFallbackKind::proxy);
        page.fallbackSheet()->pickProxy(1);
        page.fallbackSheet()->confirmChoice();
        EXPECT_EQ(fallbacks.asked, 1);
        vt.runUntilIdle();
        QApplication::processEvents();
        EXPECT_TRUE(model.isDiscoveryMode());
        EXPECT_EQ(model.discoveryFallback(), OutboundReference::entry(sequenceID(20)));
        ASSERT_FALSE(core->pushes.empty());
        EXPECT_TRUE(core->pushes.back().enabled);
        EXPECT_EQ(core->pushes.back().fallback, OutboundReference::entry(sequenceID(20)));

        // A program without a rule connects; its rows come on the next polls, and more after them.
        core->rows = {unruledRow(1)};
        vt.advance(Seconds(2));
        QApplication::processEvents();
        ASSERT_EQ(model.filteredEntries().size(), 1u);
        core->rows = {unruledRow(1), unruledRow(2), unruledRow(3)};
        vt.advance(Seconds(2));
        QApplication::processEvents();
        ASSERT_EQ(model.filteredEntries().size(), 3u);
        EXPECT_EQ(page.entries().presentation(0).action.text, "Tokyo");
        ConnectionDetailsView* details = page.openDetails(0);
        ASSERT_NE(details, nullptr);
        EXPECT_TRUE(details->sectionNames().contains("decision"));

        // Off and on again: the sheet asks again, and a cancel leaves Discovery off.
        page.discoverySwitch().click();
        vt.runUntilIdle();
        page.discoverySwitch().click();
        vt.runUntilIdle();
        ASSERT_NE(page.fallbackSheet(), nullptr);
        page.fallbackSheet()->cancelChoice();
        vt.runUntilIdle();
        QApplication::processEvents();
        EXPECT_FALSE(model.isDiscoveryMode());
        vt.advance(Seconds(2));
        QApplication::processEvents();
    }
    model.deactivate();
    vt.runUntilIdle();
    AppLanguage::setStoredChoice("system");
}

} // namespace
} // namespace muvelo

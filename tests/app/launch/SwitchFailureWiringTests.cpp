// A configuration switch from the dashboard's change menu says why it failed, as the configurations
// page does: the menu bar's switch goes the same way.
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/launch/DashboardWiring.h"
#include "app/uikit/Alert.h"
#include "tests/support/ConfigurationTestSupport.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QApplication>

namespace muvelo {
namespace {

using namespace configtest;

// The alerts open now, the newest last.
std::vector<AppAlert*> openAlerts() {
    std::vector<AppAlert*> open;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // The cast gives null for other kinds of window, so it is tested before isVisible. The
        // visibility check leaves out an alert that is closed but not yet deleted.
        if (auto* alert = dynamic_cast<AppAlert*>(widget); alert && alert->isVisible()) open.push_back(alert);
    }
    return open;
}

// Adds to the store fixture a push client whose failures a test can set, routing sources on the
// fixture's virtual time, and a follow-up that does nothing.
struct SwitchFailureWiring : StoreFixture {
    std::shared_ptr<FakePushClient> client = std::make_shared<FakePushClient>();
    FakeRoutingSources sources{vt};
    struct QuietFollowUp : ConfigurationSwitchService::FollowUp {
        void scheduleCoexistenceRecheck() override {}
    } followUp;

    void SetUp() override {
        // Widgets need a QApplication, so it is asked for before anything else is set up.
        testsupport::qtApplication();
        StoreFixture::SetUp();
    }
    void TearDown() override {
        // A failed ASSERT leaves the test before its own close, and an alert left open would be
        // counted by the next test in the process.
        for (AppAlert* alert : openAlerts()) alert->close();
        QApplication::processEvents();
        StoreFixture::TearDown();
    }
};

TEST_F(SwitchFailureWiring, AFailedSwitchFromTheDashboardIsToldWithItsReason) {
    ConfigurationSwitchService service(ActiveConfigurationPush(*client, sources), followUp, logger, recoveryHold,
                                       MainActor(vt.executor(), vt.clock()));
    configuration("Home", true, 0);
    auto cafe = configuration("Cafe", false, 1);
    context.save();
    service.configure(container);
    LiveDashboardSwitching switching(service, MainActor(vt.executor(), vt.clock()));

    // Keyed by the name of the call that is to fail; the entry is cleared below before the second
    // switch.
    client->failures.emplace("syncConfiguration", IPCError(IPCError::Case::noReply));
    switching.switchTo(cafe.id());
    // The switch's work runs on the virtual executor first, then Qt handles the events that came
    // of it; only after both are the alerts counted.
    vt.runUntilIdle();
    QApplication::processEvents();
    std::vector<AppAlert*> alerts = openAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts.front()->text(), "Configuration Switch Failed");
    EXPECT_EQ(alerts.front()->informativeText().toStdString(),
              "\u201cCafe\u201d is now the active configuration, but MuveloCore still runs the previous one: The extension "
              "did not answer. Make sure MuveloCore is running, then choose Activate to send it again.");
    alerts.front()->close();
    QApplication::processEvents();

    // Sent again and taken: nothing to tell.
    client->failures.clear();
    // Cafe is already the active configuration by now, so this switch must send it again instead
    // of stopping because nothing changed.
    switching.switchTo(cafe.id());
    vt.runUntilIdle();
    QApplication::processEvents();
    EXPECT_TRUE(openAlerts().empty());
    EXPECT_EQ(service.unappliedConfigurationID(), std::nullopt);
}

} // namespace
} // namespace muvelo

// The dashboard's coexistence banner by state: hidden without conflicts, one row per conflict in the
// source's order, and "Don't remind again" handing the row's signature back.
#include "app/dashboard/CoexistenceBanner.h"

#include "tests/support/QtApplication.h"
#include "tests/support/QtWaits.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace muvelo {
namespace {

// An in-memory conflict source the tests steer by hand: they fill rows, the banner reads a copy
// through visibleConflicts, and dismiss both records the signature and removes the rows that carry
// it. A refresh after a dismissal therefore finds that conflict gone, while the others keep their
// order.
class BannerSource final : public CoexistenceBannerSource {
public:
    std::vector<Row> rows;
    std::vector<std::string> dismissed;
    std::vector<Row> visibleConflicts() override { return rows; }
    void dismiss(const std::string& signature) override {
        dismissed.push_back(signature);
        std::erase_if(rows, [&](const Row& r) { return r.signature == signature; });
    }
};

// Collects the title texts in the order of the banner's children, so comparing the result also
// checks the row order. A row must contain a coexistenceTitle label, since its text is read
// straight from the lookup.
std::vector<std::string> shownTitles(CoexistenceBanner& banner) {
    std::vector<std::string> out;
    for (QWidget* row : banner.findChildren<QWidget*>("coexistenceRow")) {
        // findChildren searches the whole subtree, so the parent check keeps just the rows that
        // sit directly in the banner.
        if (row->parent() == &banner) out.push_back(row->findChild<QLabel*>("coexistenceTitle")->text().toStdString());
    }
    return out;
}

TEST(CoexistenceBanner, FollowsTheSourceByState) {
    testsupport::qtApplication();
    BannerSource source;
    CoexistenceBanner banner(source);
    banner.show();
    // The cases share one banner and run in order: none, one, two, none. They therefore test the
    // transitions too, the last one showing that earlier rows are cleared.
    struct Case {
        std::vector<CoexistenceBannerSource::Row> rows;
        std::vector<std::string> titles;
    } cases[] = {
        {{}, {}},
        {{{"system-proxy-pac", "Automatic Proxy Configuration is on", "d"}}, {"Automatic Proxy Configuration is on"}},
        {{{"system-proxy:http=10.0.0.2:3128", "System proxy is on", "d"}, {"tun", "A VPN or TUN app is on", "d"}},
         {"System proxy is on", "A VPN or TUN app is on"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        source.rows = c.rows;
        banner.refresh();
        // No event loop runs here, so a widget handed to deleteLater would remain a child of the
        // banner, and be picked up by shownTitles, until its deferred delete is delivered by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(banner.isHidden(), c.rows.empty());
        EXPECT_EQ(shownTitles(banner), c.titles);
    }
}

TEST(CoexistenceBanner, DontRemindAgainHandsTheSignatureBack) {
    testsupport::qtApplication();
    BannerSource source;
    // Filled before the banner is built, because the button is looked up below without a refresh.
    source.rows = {{"tun", "A VPN or TUN app is on", "d"}};
    CoexistenceBanner banner(source);
    banner.show();
    QPushButton* button = banner.findChild<QPushButton*>("coexistenceDismiss");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Don't remind again");
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(source.dismissed, (std::vector<std::string>{"tun"}));
    banner.refresh();
    EXPECT_TRUE(banner.isHidden());
}

// Dismissed from the keyboard, a conflict's row goes and the focus moves to the next row's button.
TEST(CoexistenceBanner, TheKeyboardMovesToTheNextConflictsButton) {
    testsupport::qtApplication();
    BannerSource source;
    source.rows = {{"system-proxy:http=10.0.0.2:3128", "System proxy is on", "d"}, {"tun", "A VPN or TUN app is on", "d"}};
    CoexistenceBanner banner(source);
    banner.show();
    banner.activateWindow();
    // Keyboard focus needs an active window. Without one, focusWidget could be null below for a
    // reason that has nothing to do with the banner.
    ASSERT_TRUE(testsupport::windowActive(banner));
    QPushButton* first = banner.findChild<QPushButton*>("coexistenceDismiss");
    ASSERT_NE(first, nullptr);
    first->setFocus(Qt::TabFocusReason);
    QTest::keyClick(first, Qt::Key_Space);
    banner.refresh();
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Asserted before the focus, so that the button found below can only belong to the remaining
    // row.
    ASSERT_EQ(shownTitles(banner), std::vector<std::string>{"A VPN or TUN app is on"});
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused->objectName(), "coexistenceDismiss");
    EXPECT_TRUE(banner.isAncestorOf(focused));
}

} // namespace
} // namespace muvelo

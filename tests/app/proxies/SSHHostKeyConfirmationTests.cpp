// The host-key trust sheet offscreen: its buttons by purpose and by an already pinned key, trusting
// closes it before it is announced, the key shown as ssh-keygen shows it and as plain text; and the
// editor's two host-key alerts with their texts in both languages.
#include "app/entities/ProxyDraft.h"
#include "app/entities/SSHHostKeyText.h"
#include "app/proxies/LatencyFailureMessage.h"
#include "app/proxies/ProxyFormChecks.h"
#include "app/proxies/hostkeys/SSHHostKeyConfirmation.h"
#include "tests/support/QtApplication.h"

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

namespace muvelo {
namespace {

constexpr const char* keyLineText = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICAqOJ+1vmMUzTWVAGUwNvG6codIt4GZ1q3vrMzmArY4";

SSHPublicKey sheetKey() {
    auto parsed = SSHHostKeyPin::parse(keyLineText);
    return std::get<SSHPublicKey>(std::get<SSHHostKeyPin>(parsed).value);
}

TEST(SSHHostKeyConfirmation, ButtonsByPurposeAndPin) {
    testsupport::qtApplication();
    using P = SSHHostKeyConfirmation::Purpose;
    struct Row {
        const char* name;
        P purpose;
        bool alreadyPinned;
        QString trust;  // empty: only Done
    };
    const Row rows[] = {
        {"pin", P::pin, false, "Trust"},
        {"save", P::save, false, "Trust and Save"},
        {"already pinned", P::pin, true, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SSHHostKeyConfirmation sheet(sheetKey(), r.purpose, r.alreadyPinned, AppLanguage::Case::english);
        EXPECT_EQ(sheet.width(), 440);
        EXPECT_EQ(sheet.typeLabel()->text(), "ssh-ed25519");
        EXPECT_EQ(sheet.fingerprintLabel()->text(), "SHA256:zczesrNwqMnABfx7dMKj8z4ho47iQgzC8Uuy0j1DXBg");
        EXPECT_EQ(sheet.fingerprintLabel()->textFormat(), Qt::PlainText);
        EXPECT_TRUE(sheet.fingerprintLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
        EXPECT_EQ(sheet.alreadyTrustedLabel() != nullptr, r.alreadyPinned);
        if (r.trust.isEmpty()) {
            ASSERT_TRUE(sheet.doneButton());
            EXPECT_EQ(sheet.doneButton()->text(), "Done");
            EXPECT_TRUE(sheet.doneButton()->isDefault());
            EXPECT_FALSE(sheet.trustButton());
            EXPECT_FALSE(sheet.cancelButton());
            EXPECT_EQ(sheet.alreadyTrustedLabel()->text(), "This host key is already trusted.");
        } else {
            ASSERT_TRUE(sheet.trustButton());
            EXPECT_EQ(sheet.trustButton()->text(), r.trust);
            EXPECT_TRUE(sheet.trustButton()->isDefault());
            EXPECT_EQ(sheet.cancelButton()->text(), "Cancel");
            EXPECT_FALSE(sheet.doneButton());
        }
    }
}

TEST(SSHHostKeyConfirmation, TrustClosesFirstThenAnnouncesAndCancelAnnouncesNothing) {
    testsupport::qtApplication();
    {
        SSHHostKeyConfirmation sheet(sheetKey(), SSHHostKeyConfirmation::Purpose::save, false, AppLanguage::Case::english);
        sheet.show();
        std::vector<std::string> seen;
        QObject::connect(&sheet, &QDialog::finished, [&](int) { seen.push_back("closed"); });
        QObject::connect(&sheet, &SSHHostKeyConfirmation::trusted, [&] { seen.push_back(sheet.isVisible() ? "trusted while open" : "trusted"); });
        sheet.trustButton()->click();
        EXPECT_EQ(seen, (std::vector<std::string>{"closed", "trusted"}));
        EXPECT_EQ(sheet.result(), QDialog::Accepted);
    }
    {
        SSHHostKeyConfirmation sheet(sheetKey(), SSHHostKeyConfirmation::Purpose::pin, false, AppLanguage::Case::english);
        sheet.show();
        int trusted = 0;
        QObject::connect(&sheet, &SSHHostKeyConfirmation::trusted, [&] { ++trusted; });
        sheet.cancelButton()->click();
        EXPECT_EQ(trusted, 0);
        EXPECT_FALSE(sheet.isVisible());
    }
    {
        // The pin flow: Trust adds exactly one line; Done on a pinned key leaves the text as it was.
        ProxyDraft::SSHFields fields;
        fields.hostKeys = "# office";
        SSHHostKeyConfirmation sheet(sheetKey(), SSHHostKeyConfirmation::Purpose::pin,
                                     SSHHostKeyText::isPinned(fields.pins(), sheetKey()), AppLanguage::Case::english);
        QObject::connect(&sheet, &SSHHostKeyConfirmation::trusted, [&] { fields.pin(sheetKey()); });
        sheet.trustButton()->click();
        EXPECT_EQ(fields.hostKeys, std::string("# office\n") + keyLineText);
        SSHHostKeyConfirmation again(sheetKey(), SSHHostKeyConfirmation::Purpose::pin,
                                     SSHHostKeyText::isPinned(fields.pins(), sheetKey()), AppLanguage::Case::english);
        ASSERT_TRUE(again.doneButton());
        again.doneButton()->click();
        EXPECT_EQ(fields.hostKeys, std::string("# office\n") + keyLineText);
    }
}

TEST(SSHHostKeyConfirmation, AlertsShowTheServersWordsAsPlainText) {
    testsupport::qtApplication();
    const SSHHostKeyMismatch mismatch{"<b>ssh-rsa</b>", "SHA256:abc"};
    EXPECT_EQ(HostKeyAlerts::mismatchMessage(mismatch, AppLanguage::Case::english).toStdString(),
              "The server presented the host key <b>ssh-rsa</b> SHA256:abc, which is none of the host keys set for this proxy. "
              "If the server's host key was changed, set the new one.");
    EXPECT_EQ(HostKeyAlerts::unavailableMessage("The proxy didn't answer in time.", AppLanguage::Case::english).toStdString(),
              "The proxy didn't answer in time.\nSaved without a host key, the proxy won't connect until one is set.");
    for (const auto language : {AppLanguage::Case::english, AppLanguage::Case::simplifiedChinese}) {
        const QString message = HostKeyAlerts::mismatchMessage(mismatch, language);
        EXPECT_TRUE(message.contains("<b>ssh-rsa</b> SHA256:abc")) << message.toStdString();
        std::unique_ptr<QMessageBox> box(HostKeyAlerts::make(HostKeyAlerts::mismatchTitle(language), message, language, nullptr));
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->text(), HostKeyAlerts::mismatchTitle(language)) << "the title in the box, not only the window's";
        EXPECT_EQ(box->informativeText(), message);
        const auto buttons = box->buttons();
        ASSERT_EQ(buttons.size(), 2);
        EXPECT_EQ(box->buttonRole(buttons[0]) == QMessageBox::AcceptRole ? buttons[0]->text() : buttons[1]->text(),
                  AppLanguage::localized("Save Anyway", language));
        EXPECT_EQ(box->escapeButton(), box->buttons()[box->buttonRole(buttons[0]) == QMessageBox::RejectRole ? 0 : 1]);
    }
    EXPECT_EQ(HostKeyAlerts::mismatchTitle(AppLanguage::Case::simplifiedChinese), "主机密钥不匹配");
    EXPECT_EQ(HostKeyAlerts::unavailableTitle(AppLanguage::Case::simplifiedChinese), "无法获取主机密钥");
    EXPECT_EQ(AppLanguage::localized("Trust This Host Key?", AppLanguage::Case::simplifiedChinese), "信任此主机密钥？");
}

TEST(SSHHostKeyConfirmation, ReturnTrustsAndEscapeCancelsWhereverTheFocusStarts) {
    testsupport::qtApplication();
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Escape" : "Return");
        SSHHostKeyConfirmation sheet(sheetKey(), SSHHostKeyConfirmation::Purpose::save, false, AppLanguage::Case::english);
        sheet.show();
        int trusted = 0;
        QObject::connect(&sheet, &SSHHostKeyConfirmation::trusted, [&] { ++trusted; });
        QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : &sheet;
        QTest::keyClick(focus, escape ? Qt::Key_Escape : Qt::Key_Return);
        EXPECT_EQ(trusted, escape ? 0 : 1);
        EXPECT_EQ(sheet.result(), escape ? QDialog::Rejected : QDialog::Accepted);
        // With the focus moved to Cancel, Return still trusts.
        SSHHostKeyConfirmation again(sheetKey(), SSHHostKeyConfirmation::Purpose::pin, false, AppLanguage::Case::english);
        again.show();
        again.cancelButton()->setFocus();
        int trustedAgain = 0;
        QObject::connect(&again, &SSHHostKeyConfirmation::trusted, [&] { ++trustedAgain; });
        QTest::keyClick(again.cancelButton(), escape ? Qt::Key_Escape : Qt::Key_Return);
        EXPECT_EQ(trustedAgain, escape ? 0 : 1);
    }
}

TEST(SSHHostKeyConfirmation, AFailedFetchIsToldInTheLatencyTestsWordsInTheInterfaceLanguage) {
    testsupport::qtApplication();
    LatencyFailure refused;
    refused.reason = LatencyFailure::Reason::unreachable;
    refused.technicalDetail = "connection refused";
    const SSHHostKeyCheck check{SSHHostKeyCheck::Unavailable{refused}};
    for (const char* choice : {"en", "zh-Hans"}) {
        SCOPED_TRACE(choice);
        AppLanguage::setStoredChoice(choice);
        const ProxyFormHostKeyCheck made = ProxyFormChecks::formCheck(check);
        EXPECT_EQ(made.kind, ProxyFormHostKeyCheck::Case::fetchFailed);
        EXPECT_EQ(made.explanation, latencyFailureMessage(refused, AppLanguage::currentChoice()));
        EXPECT_FALSE(made.explanation.contains("connection refused")) << made.explanation.toStdString();
    }
    AppLanguage::setStoredChoice("system");
}

TEST(SSHHostKeyConfirmation, EveryFetchIsItsOwnSheet) {
    const UUID id = UUID::random();
    const FetchedHostKey first{id, sheetKey()};
    EXPECT_EQ(first, (FetchedHostKey{id, sheetKey()}));
    EXPECT_NE(first, (FetchedHostKey{UUID::random(), sheetKey()}));
}

} // namespace
} // namespace muvelo

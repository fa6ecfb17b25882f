/*
 * Shows a notice before the proxy starts and remembers when the user no longer wants it.
 * LiveProxyStartNotice passes its defaults, modal and actor to presentProxyStartNotice, which
 * checks the stored suppression, builds the texts and suspends while the modal runs as a separate
 * handler on the actor's executor. The modal's boolean resumes the task and, when true, is written
 * back to the defaults. The modal is a function argument, so the flow can run without a real
 * message box.
 */
#include "app/extension/ProxyStartNotice.h"

#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/uikit/Alert.h"
#include "app/uikit/PlainAlertText.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/runtime/ResumeGate.h"

#include <QCheckBox>
#include <QPushButton>
#include <QMessageBox>

#include <asio/post.hpp>

namespace muvelo {

ProxyStartNotice proxyStartNoticeContent() {
    // The English texts double as lookup keys, so rewording one here also changes the key its
    // translation is looked up by.
    auto tr = [](std::string_view key) { return AppLanguage::localizedForCurrentChoice(key).toStdString(); };
    static const char* const message = "Connections opened before the proxy starts are not subject to the rules";
    static const char* const informative =
        "Reopen the apps you have set rules for, so that all of their connections follow the rules.";
    static const char* const suppression = "Don't show this again";
    return {tr(message), tr(informative), tr("OK"), tr(suppression)};
}

asio::awaitable<void> presentProxyStartNotice(platform::defaults::UserDefaults& defaults,
                                              std::function<bool(const ProxyStartNotice&)> runModal, MainActor actor) {
    if (defaults.boolForKey(proxyStartNoticeSuppressedKey)) co_return;
    const ProxyStartNotice notice = proxyStartNoticeContent();
    auto begin = [&runModal, &notice, &actor](GatedContinuation<bool> continuation) {
        // The handler runs after begin has returned, so it takes its own copies of the modal and
        // the notice instead of references.
        asio::post(actor.executor(), [continuation, runModal, notice] { continuation.resume(runModal(notice)); });
    };
    const bool suppressed = co_await withGatedThrowingContinuation<bool>(begin);
    // Only a tick is stored. Closing the box without one writes nothing, and the notice appears
    // again at the next start.
    if (suppressed) defaults.set(proxyStartNoticeSuppressedKey, true);
}

std::unique_ptr<QMessageBox> makeProxyStartNoticeAlert(const ProxyStartNotice& notice) {
    auto box = std::make_unique<AppAlert>(AlertSpec{QMessageBox::Information, QString::fromStdString(notice.message),
                                                    QString::fromStdString(notice.informativeText),
                                                    {{QString::fromStdString(notice.button)}}},
                                          nullptr);
    box->setObjectName("proxyStartNotice");
    // The message is one long sentence: a column wide enough to keep it on one line reads better.
    box->setStyleSheet("QLabel#qt_msgbox_label { min-width: 440px; }");
    // Index 0 is the single button given in the AlertSpec above.
    QPushButton* confirm = box->button(0);
    box->setCheckBox(new QCheckBox(QString::fromStdString(notice.suppressionTitle)));
    // Tab reads the box as it is laid out: the check box above, then the button.
    QWidget::setTabOrder(box->checkBox(), confirm);
    return box;
}

bool runProxyStartNoticeAlert(const ProxyStartNotice& notice) {
    std::unique_ptr<QMessageBox> box = makeProxyStartNoticeAlert(notice);
    // The app comes forward with its notice, whatever else is in front.
    box->show();
    box->raise();
    box->activateWindow();
    box->exec();
    // What exec returns is ignored: a ticked box counts however the notice was closed. The box
    // must still exist here, since it owns the check box.
    return box->checkBox()->isChecked();
}

LiveProxyStartNotice::LiveProxyStartNotice(platform::defaults::UserDefaults& defaults,
                                           std::function<bool(const ProxyStartNotice&)> runModal, MainActor actor)
    : defaults_(defaults), runModal_(std::move(runModal)), actor_(std::move(actor)) {}

asio::awaitable<void> LiveProxyStartNotice::present() {
    asio::awaitable<void> shown = presentProxyStartNotice(defaults_, runModal_, actor_);
    co_await std::move(shown);
}

} // namespace muvelo

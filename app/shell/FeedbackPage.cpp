#include "app/shell/FeedbackPage.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QSysInfo>
#include <QUrl>
#include <QUrlQuery>

namespace muvelo {

void openFeedbackPage() {
    QUrl page(QString::fromUtf8(feedbackPageAddress));
    if (!page.isValid()) return;
    const QString body = QStringLiteral("**What happened?**\n\n\n**What did you expect?**\n\n\n---\nMuvelo %1 · %2 · Qt %3")
                             .arg(QCoreApplication::applicationVersion(), QSysInfo::prettyProductName(), qVersion());
    QUrlQuery query;
    query.addQueryItem("body", body);
    page.setQuery(query);
    QDesktopServices::openUrl(page);
}

} // namespace muvelo

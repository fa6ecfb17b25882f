#include "app/shell/FeedbackPage.h"

#include <QCoreApplication>
#include <QSysInfo>

#include <cctype>

namespace muvelo {

std::string feedbackReportText(const std::optional<std::string>& version, const std::optional<std::string>& build,
                               std::string_view systemVersion) {
    return "**Describe your issue or suggestion**\n"
           "\n"
           "(Write here...)\n"
           "\n"
           "---\n"
           "**System Info (auto-collected)**\n"
           "- App Version: " +
           version.value_or("unknown") + " (" + build.value_or("?") + ")\n" + "- Linux: " + std::string(systemVersion);
}

std::string feedbackReportText() {
    const QString version = QCoreApplication::applicationVersion();
    return feedbackReportText(version.isEmpty() ? std::nullopt : std::optional<std::string>(version.toStdString()),
                              std::nullopt, systemVersionText(QSysInfo::kernelVersion().toStdString()));
}

std::string systemVersionText(std::string_view kernelRelease) {
    std::string parts[3] = {"0", "0", "0"};
    std::size_t at = 0;
    for (std::string& part : parts) {
        std::size_t end = at;
        // At most 9 digits a part: a number, never an overflow.
        while (end < kernelRelease.size() && end - at < 9 && std::isdigit(static_cast<unsigned char>(kernelRelease[end]))) {
            ++end;
        }
        if (end == at) break;
        part = std::to_string(std::stoul(std::string(kernelRelease.substr(at, end - at))));
        if (end >= kernelRelease.size() || kernelRelease[end] != '.') break;
        at = end + 1;
    }
    return parts[0] + "." + parts[1] + "." + parts[2];
}

QUrl feedbackPageURL(const std::string& reportText) {
    QUrl page(QString::fromUtf8(feedbackPageAddress), QUrl::StrictMode);
    if (!page.isValid()) return {};
    // Every character but the unreserved ones percent-encoded, "+" among them: a form reads a bare "+"
    // as a space.
    const QByteArray body = QUrl::toPercentEncoding(QString::fromStdString(reportText));
    page.setQuery(QStringLiteral("body=") + QString::fromLatin1(body), QUrl::StrictMode);
    return page;
}

} // namespace muvelo

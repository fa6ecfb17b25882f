#include "app/settings/FileDialogHistory.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QUrl>

#include <algorithm>

namespace muvelo {

namespace {

bool inside(const QString& path, const QString& folder) {
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

QStringList cleanPaths(const std::vector<std::string>& folders) {
    QStringList paths;
    for (const std::string& folder : folders)
        if (!folder.empty()) paths << QDir::cleanPath(QString::fromStdString(folder));
    return paths;
}

} // namespace

int FileDialogHistory::forgetPlacesInside(const std::string& configHome, const std::vector<std::string>& folders,
                                          const std::vector<std::string>& kept) {
    const QString file = QString::fromStdString(configHome) + QLatin1Char('/') + QLatin1String(fileName);
    if (!QFileInfo(file).isFile()) return 0;
    const QStringList removed = cleanPaths(folders);
    const QStringList stays = cleanPaths(kept);
    // The dialogs write each place as a URL: a local one is ours when it names a removed folder.
    const auto ours = [&](const QString& text) {
        const QUrl url(text);
        if (!url.isLocalFile()) return false;
        const QString path = QDir::cleanPath(url.toLocalFile());
        const auto under = [&](const QString& folder) { return inside(path, folder); };
        return std::any_of(removed.begin(), removed.end(), under) && std::none_of(stays.begin(), stays.end(), under);
    };
    QSettings settings(file, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("FileDialog"));
    int forgotten = 0;
    for (const QString& key : {QStringLiteral("history"), QStringLiteral("shortcuts")}) {
        if (!settings.contains(key)) continue;
        QStringList places = settings.value(key).toStringList();
        const auto before = places.size();
        places.removeIf(ours);
        if (places.size() == before) continue;
        forgotten += static_cast<int>(before - places.size());
        settings.setValue(key, places);
    }
    const QString lastVisited = QStringLiteral("lastVisited");
    if (settings.contains(lastVisited) && ours(settings.value(lastVisited).toString())) {
        settings.remove(lastVisited);
        ++forgotten;
    }
    settings.endGroup();
    if (forgotten == 0) return 0;
    settings.sync();
    return settings.status() == QSettings::NoError ? forgotten : -1;
}

} // namespace muvelo

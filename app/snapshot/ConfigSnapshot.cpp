#include "app/snapshot/ConfigSnapshot.h"

#include "platform/foundation/BoundedJSON.h"
#include "platform/system/FileRead.h"

#include <QDateTime>
#include <QString>

#include <stdexcept>

namespace muvelo {

std::optional<ConfigSnapshot> ConfigSnapshot::decode(std::string_view text) {
    std::optional<nlohmann::json> json = parseBoundedJSON(text);
    if (!json || !json->is_object()) return std::nullopt;
    auto exported = json->find("exportedAt");
    auto proxies = json->find("proxies");
    auto rules = json->find("rules");
    if (exported == json->end() || !exported->is_string() || proxies == json->end() || !proxies->is_array() ||
        rules == json->end() || !rules->is_array()) {
        return std::nullopt;
    }
    const QDateTime date = QDateTime::fromString(QString::fromStdString(exported->get<std::string>()), Qt::ISODateWithMs);
    if (!date.isValid()) return std::nullopt;
    ConfigSnapshot snapshot;
    snapshot.exportedAt = Date::fromTimeIntervalSince1970(double(date.toMSecsSinceEpoch()) / 1000.0);
    snapshot.proxies.assign(proxies->begin(), proxies->end());
    snapshot.rules.assign(rules->begin(), rules->end());
    return snapshot;
}

std::optional<ConfigSnapshot> ConfigSnapshot::read(const std::string& path) {
    auto file = platform::system::readFile(path, maximumFileSize + 1);
    if (!file || file.value->size() > maximumFileSize) return std::nullopt;
    return decode(*file.value);
}

ConfigRestoreService::Restored ConfigRestoreService::restore(const ConfigSnapshot&) {
    throw std::runtime_error("Restoring a configuration snapshot is not available in this version");
}

} // namespace muvelo

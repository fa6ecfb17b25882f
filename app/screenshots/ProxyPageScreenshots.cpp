#include "app/screenshots/ProxyPageScreenshots.h"

#include "app/entities/ProxyServerProfile.h"
#include "app/proxies/ProxyListModel.h"
#include "app/proxies/ProxyListView.h"
#include "app/screenshots/PictureSettling.h"
#include "app/store/ConfigurationSchema.h"
#include "app/testing/ProxyHealthMonitor.h"
#include "app/testing/ProxyLatencyTester.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/store/ModelContext.h"
#include "platform/store/ValueSealer.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

namespace muvelo {

namespace {

// Nothing is measured, deleted or edited in the pictures.
class LockedPictureProbe final : public ProxyLatencyTester::Probe {
public:
    asio::awaitable<ProxyLatencyTester::LatencyResult> measure(const UUID& entry, const std::string&) override {
        ProxyLatencyTester::LatencyResult result;
        result.proxyID = entry;
        co_return result;
    }
};

class LockedPictureDeletion final : public ProxyDeletion {
public:
    void remove(const ProxyPageEntry&, platform::store::ModelContext&) override {}
};

class LockedPictureSheets final : public ProxyEditorSheets {
public:
    void openForAdd(QWidget*) override {}
    void openForEdit(const UUID&, QWidget*) override {}
};

void settleLockedPicture() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

bool saveLockedPicture(QWidget& widget, const QDir& folder, const QString& name) {
    if (!widget.isVisible()) widget.show();
    settleLockedPicture();
    return saveSettledPicture(widget, folder, name);
}

void writeLockedPictureProxies(platform::store::ModelContext& context) {
    struct Row {
        const char* name;
        ProxyType type;
        const char* host;
        std::int64_t port;
        std::vector<std::pair<const char*, platform::store::Value>> values;
    };
    const std::vector<Row> rows = {
        {"Tokyo", ProxyType::trojan, "tokyo.example.net", 443, {{"password", std::string("sealed")}}},
        {"Hong Kong", ProxyType::shadowsocks, "hk.example.net", 8388,
         {{"shadowsocksMethod", std::string("aes-256-gcm")}, {"shadowTLSVersion", std::int64_t{3}},
          {"shadowTLSServerName", std::string("cdn.example.org")}, {"shadowTLSPassword", std::string("sealed")},
          {"password", std::string("sealed")}}},
        {"Office", ProxyType::socks5, "10.0.0.8", 1080, {}},
    };
    std::int64_t order = 0;
    for (const Row& row : rows) {
        ProxyServerProfile::Values values;
        values.name = row.name;
        values.type = row.type;
        values.host = row.host;
        values.port = row.port;
        ProxyServerProfile proxy = ProxyServerProfile::insert(context, values);
        proxy.object()->setValue("sortOrder", order++);
        for (const auto& [property, value] : row.values) proxy.object()->setValue(property, value);
    }
    context.save();
}

} // namespace

bool saveLockedProxyPageScreenshots(const QDir& folder, const QString& suffix, platform::runtime::Clock& clock) {
    QTemporaryDir scratch;
    const std::string path = scratch.filePath("locked.store").toStdString();
    const auto sealedFile = [&](std::optional<Bytes> key) {
        platform::store::ModelConfiguration configuration = platform::store::ModelConfiguration::file(path);
        configuration.sealer = std::make_shared<platform::store::KeyedValueSealer>([key] { return key; });
        return configuration;
    };
    {
        ModelContainer writing(ConfigurationMigrationPlan::plan(), sealedFile(Bytes(32, 7)));
        writeLockedPictureProxies(writing.mainContext());
    }
    // Drawn from the store opened again without its key, as after a login whose keyring stays locked.
    auto locked = std::make_shared<ModelContainer>(ConfigurationMigrationPlan::plan(), sealedFile(std::nullopt));
    platform::defaults::UserDefaults defaults(scratch.filePath("defaults.json").toStdString());
    ProxyLatencyTester latency(std::make_shared<LockedPictureProbe>(), defaults, clock);
    ProxyHealthMonitor health;
    LockedPictureDeletion deletion;
    LockedPictureSheets sheets;
    OutboundDirectorySource outbounds;
    outbounds.attach(locked);
    bool allSaved = true;
    {
        ProxyListView page(std::make_unique<ProxyListModel>(locked, outbounds, deletion, latency, health, defaults), sheets);
        page.resize(1100, 320);
        page.show();
        settleLockedPicture();
        allSaved = saveLockedPicture(page, folder, "page-proxies-locked" + suffix) && allSaved;
        // As wide as a default window's page, where the Auth column does not fit: the name cell's lock stays.
        page.resize(760, 320);
        settleLockedPicture();
        allSaved = saveLockedPicture(page, folder, "page-proxies-locked-default-width" + suffix) && allSaved;
        page.hide();
    }
    outbounds.detach();
    return allSaved;
}

} // namespace muvelo

// Every page, sheet and alert the screenshot scenes show, in Simplified Chinese: no visible text keeps English
// words beyond the names of programs, protocols and units and the scenes' own sample data.
#include "app/launch/AppScenes.h"
#include "app/launch/MuveloApp.h"
#include "app/onboarding/OnboardingView.h"
#include "app/screenshots/Screenshots.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/LaunchStepLog.h"
#include "app/store/LaunchRecoveryHold.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QuietLaunchServices.h"

#include <gtest/gtest.h>

#include <vector>

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTextDocument>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace muvelo {
namespace {

// Words a Chinese text rightly keeps: the product's, programs', protocols', formats' and units' names, and
// the values protocols define (ciphers, modes, fingerprints) as servers' settings spell them.
const std::set<QString>& allowedLatinWords() {
    static const std::set<QString> allowed{
        "Muvelo", "MuveloCore", "MuveloFilter", "English",
        "SOCKS5", "SOCKS", "HTTP", "HTTPS", "DNS", "DoH", "DoT", "TCP", "UDP", "TLS", "IP", "IPv4", "IPv6", "URL", "UUID",
        "Wi-Fi", "SSID", "VMess", "VLESS", "Trojan", "Shadowsocks", "Hysteria", "Hysteria2", "TUIC", "WireGuard", "SSH",
        "AnyTLS", "ShadowTLS", "QUIC", "REALITY", "XUDP", "XHTTP", "gRPC", "WebSocket", "WebRTC", "JSON", "YAML", "PEM",
        "PKCS", "SHA-256", "SHA256", "ALPN", "SNI", "MTU", "PAC", "LAN", "VPN", "TUN", "ID", "Bundle", "CPU", "XPC", "IPC",
        "Base64", "Authority", "Gecko", "DIRECT", "User-Agent", "Sec-WebSocket-Protocol", "MASQUE", "H2-Connect", "TrustTunnel",
        "Salamander", "Vision", "Gun", "Multi", "packet-up", "stream-up", "stream-one", "auto", "none", "zero", "native",
        "quic", "simple-obfs", "xray", "GitHub", "Chrome", "Firefox", "AAAA", "Linux", "systemd", "root", "Node", "Python",
        // Keys, as shortcuts name them.
        "Ctrl", "Alt",
        // A command a text gives the user to run as it is.
        "sudo", "systemctl", "restart",
        // Units.
        "ms", "s", "KB", "MB", "GB", "TB", "B", "Mbps",
    };
    return allowed;
}

// The names the screenshot scenes give their sample proxies, groups, configurations, networks, programs and
// the system's own messages they stand in for: data a user typed or the system said, not the app's texts.
const std::set<QString>& sampleDataWords() {
    static const std::set<QString> samples{
        "Auto", "Backup", "Spread", "Streaming", "Tokyo", "Frankfurt", "Home", "Office", "Work", "Travel", "Hours",
        "General", "Provider", "Fallback", "Wired", "Ethernet", "Berlin", "London", "Los", "Angeles", "Madrid", "Osaka",
        "Oslo", "Paris", "Seoul", "Singapore", "Taipei", "Zürich", "Lima", "Jump", "Host", "Legacy", "Secure", "Web", "Editor",
        "Helper", "Renderer", "Terminal", "Calls", "Mail", "Forbidden", "HostError", "the", "filter", "was", "refused",
        "The", "disk", "is", "full", "HK", "JP", "example", "curl", "wget", "env", "updater", "GunService", "Format", "mail",
        "pingsender", "glxtest", "runs", "local", "proxy",
        // The start of a URL or a program's ID, and a name prefix's example.
        "http", "https", "cli", "A",
    };
    return samples;
}

// The app's beginnings of a message whose rest is MuveloCore's own words, which come in English: only the
// beginning is the app's text.
QString withoutMuveloCoresWords(const QString& text) {
    static const std::vector<QString> leads = [] {
        std::vector<QString> made;
        for (const char* key : {"MuveloCore could not start: %1", "MuveloCore cannot be started: %1"}) {
            const QString lead = AppLanguage::localized(key, AppLanguage::simplifiedChinese);
            made.push_back(lead.left(lead.indexOf("%1")));
        }
        return made;
    }();
    for (const QString& lead : leads) {
        if (text.startsWith(lead)) return lead;
    }
    return text;
}

// Windows whose texts are others' own: the third-party notices (projects' names, licences and their texts)
// and the kit's gallery, a picture of the bare kit for the screenshots.
bool othersTexts(const QWidget& window) {
    return QString(window.metaObject()->className()).endsWith("ThirdPartyLicensesView") || window.objectName() == "kitGallery";
}

// Host names, paths, URLs, program IDs, versions, ciphers and interface names, and the codes shown as codes.
bool technicalToken(const QString& token) {
    static const QRegularExpression code(R"(^[a-z]+[A-Z][A-Za-z]*$)");
    return token.contains(QRegularExpression(R"([./:@_0-9])")) || code.match(token).hasMatch();
}

QString plain(const QString& text) {
    if (!Qt::mightBeRichText(text)) return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

// The texts a user reads on `widget` itself.
QStringList visibleTexts(QWidget& widget) {
    QStringList texts;
    texts << widget.toolTip();
    if (auto* label = qobject_cast<QLabel*>(&widget)) texts << label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(&widget)) texts << button->text();
    if (auto* group = qobject_cast<QGroupBox*>(&widget)) texts << group->title();
    if (auto* line = qobject_cast<QLineEdit*>(&widget)) texts << line->placeholderText();
    if (auto* edit = qobject_cast<QPlainTextEdit*>(&widget)) texts << edit->placeholderText();
    if (auto* combo = qobject_cast<QComboBox*>(&widget)) {
        for (int i = 0; i < combo->count(); ++i) texts << combo->itemText(i);
    }
    if (auto* tabs = qobject_cast<QTabBar*>(&widget)) {
        for (int i = 0; i < tabs->count(); ++i) texts << tabs->tabText(i) << tabs->tabToolTip(i);
    }
    if (auto* header = qobject_cast<QHeaderView*>(&widget); header != nullptr && header->model() != nullptr) {
        const int count = header->orientation() == Qt::Horizontal ? header->model()->columnCount() : 0;
        for (int i = 0; i < count; ++i) texts << header->model()->headerData(i, Qt::Horizontal).toString();
    }
    if (auto* menu = qobject_cast<QMenu*>(&widget)) {
        for (QAction* action : menu->actions()) texts << action->text() << action->toolTip();
    }
    return texts;
}

// Records, at each paint of a window while the app runs in Chinese, the texts with words outside the list.
class EnglishCollector final : public QObject {
public:
    std::map<QString, QString> found; // text -> where
    int windowsWalked = 0;
    std::map<QString, QString> cut; // text -> where

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint) return false;
        auto* window = qobject_cast<QWidget*>(watched);
        if (window == nullptr || !window->isWindow()) return false;
        chinese_ = AppLanguage::currentChoice() == AppLanguage::simplifiedChinese && !othersTexts(*window);
        if (chinese_) ++windowsWalked;
        walk(*window, *window);
        return false;
    }

private:
    void walk(QWidget& widget, QWidget& window) {
        if (chinese_) {
            for (const QString& text : visibleTexts(widget)) check(plain(text), widget, window);
        }
        checkFits(widget, window);
        for (QObject* child : widget.children()) {
            auto* childWidget = qobject_cast<QWidget*>(child);
            if (childWidget != nullptr && !childWidget->isWindow() && childWidget->isVisibleTo(&window)) walk(*childWidget, window);
        }
    }
    // A one-line label narrower than its text shows it cut.
    void checkFits(QWidget& widget, QWidget& window) {
        auto* label = qobject_cast<QLabel*>(&widget);
        if (label == nullptr || label->wordWrap() || label->text().isEmpty() || label->text().contains('\n')) return;
        if (Qt::mightBeRichText(label->text()) || label->width() <= 1) return;
        // An eliding label with its whole text in the tool tip is cut on purpose.
        if (label->toolTip() == label->text()) return;
        // A label with a buddy draws its mnemonic's "&" as an underline, not as a character.
        QString drawn = label->text();
        if (label->buddy()) drawn.remove(QRegularExpression("&(?!&)"));
        const int needed = label->fontMetrics().horizontalAdvance(drawn);
        if (needed <= label->contentsRect().width() + 1) return;
        cut.emplace(label->text(), QString("%1 < %2 in %3 (%4) at %5x%6")
                                       .arg(label->contentsRect().width())
                                       .arg(needed)
                                       .arg(window.metaObject()->className(), window.objectName())
                                       .arg(window.width())
                                       .arg(window.height()));
    }
    bool chinese_ = false;
    void check(const QString& text, QWidget& widget, QWidget& window) {
        if (text.isEmpty() || found.count(text)) return;
        static const QRegularExpression word(R"([A-Za-z0-9][A-Za-z0-9À-ÿ]*(?:[-/.:@_][A-Za-z0-9À-ÿ]+)*)");
        // A mnemonic as Chinese texts write it ("保存(&S)") and a file pattern ("*.json") are no English.
        static const QRegularExpression mnemonic(R"(\(&[A-Za-z0-9]\))");
        static const QRegularExpression pattern(R"(\(\*\.[A-Za-z0-9]+\))");
        QString checked = withoutMuveloCoresWords(text);
        checked.remove(mnemonic).remove(pattern);
        for (auto match = word.globalMatch(checked); match.hasNext();) {
            const QString candidate = match.next().captured(0);
            if (!candidate.contains(QRegularExpression("[A-Za-z]"))) continue;
            if (!allowedLatinWords().count(candidate) && !sampleDataWords().count(candidate) && !technicalToken(candidate)) {
                found.emplace(text, QString("%1 in %2 (%3)").arg(widget.metaObject()->className(), window.metaObject()->className(),
                                                                   window.objectName()));
                return;
            }
        }
    }
};

// One language's scenes, so that the two run side by side: every label shown whole in both, and the
// Chinese texts free of English.
void walkScreenshotScenes(AppLanguage::Case language) {
    testsupport::isolateUserFolders();
    testsupport::qtApplication();
    // The app's own main actor, as the screenshot run has it: the scenes' work runs while they process events.
    platform::defaults::UserDefaults::standard().set(onboardingCompletedKey, true);
    LaunchStepLog::clear();
    PersistenceStack::pendingRecovery().reset();
    testsupport::QuietLaunchServices services;
    testsupport::TestConfiguration configuration(MainActor::current());
    auto app = std::make_unique<MuveloApp>(services, *configuration);
    {
        AppScenes scenes(*app, true);
        scenes.showMainWindow();
        EnglishCollector collector;
        qApp->installEventFilter(&collector);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        saveScreenshots(scenes, folder.path().toStdString(), {language});
        qApp->removeEventFilter(&collector);
        // A run that painted no Chinese windows would pass vacuously.
        if (language == AppLanguage::simplifiedChinese) EXPECT_GT(collector.windowsWalked, 50);
        else EXPECT_EQ(collector.windowsWalked, 0);
        for (const auto& [text, where] : collector.found) {
            ADD_FAILURE() << "English in Chinese: \"" << text.toStdString() << "\" — " << where.toStdString();
        }
        for (const auto& [text, where] : collector.cut) {
            ADD_FAILURE() << "Cut: \"" << text.toStdString() << "\" — " << where.toStdString();
        }
        scenes.mainWindow().close();
    }
    configuration.recoveryHold().release("dismissed");
    PersistenceStack::pendingRecovery().reset();
    AppLanguage::setStoredChoice("system");
    AppLanguage::applyToApplication();
    app.reset();
}

TEST(ChineseTextWalk, EveryScreenshotSceneShowsNoEnglishInChinese) { walkScreenshotScenes(AppLanguage::simplifiedChinese); }

// A suite of its own, so that the two long walks run side by side as processes of their own.
TEST(EnglishTextWalk, EveryScreenshotSceneShowsItsLabelsWhole) { walkScreenshotScenes(AppLanguage::english); }

} // namespace
} // namespace muvelo

#include "app/window/WhatsNew.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/Symbols.h"
#include "platform/defaults/UserDefaults.h"

#include <QApplication>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace muvelo {

const FeatureIntroduction& FeatureIntroduction::discovery() {
    static const FeatureIntroduction feature{
        "discovery", "binoculars", "Discovery Mode",
        "Finds command-line tools, helpers and daemons.\nTurn it on, run the program, then click Add Rule on its row.",
        Action{"Try It on the Connections Page", NavigationItem::connections}};
    return feature;
}

const FeatureIntroduction& FeatureIntroduction::killSwitch() {
    static const FeatureIntroduction feature{
        "killSwitch", "shield.lefthalf.filled", "Kill Switch",
        "Blocks network access for apps whose rule has Kill Switch on when the Muvelo proxy is not running or the "
        "proxy server connection fails. It can be turned on rule by rule and stays in effect after you quit Muvelo "
        "or restart your computer.",
        Action{"Open the Rules Page", NavigationItem::rules}};
    return feature;
}

const FeatureIntroduction& FeatureIntroduction::traffic() {
    static const FeatureIntroduction feature{
        "traffic", "chart.bar.xaxis", "Traffic Statistics",
        "See what each rule, proxy, app and host sent and received, by the hour or by the day, and the speed of the "
        "last minute.\nOnly connections Muvelo handles are counted.",
        Action{"Open the Traffic Page", NavigationItem::traffic}};
    return feature;
}

const FeatureIntroduction& FeatureIntroduction::frontProxy() {
    static const FeatureIntroduction feature{"frontProxy", "point.3.connected.trianglepath.dotted", "Front Proxy",
                                             "Use a proxy to connect to another proxy.",
                                             Action{"Open the Proxies Page", NavigationItem::proxies}};
    return feature;
}

const std::vector<FeatureIntroduction>& FeatureIntroduction::all() {
    static const std::vector<FeatureIntroduction> features{discovery(), killSwitch(), traffic(), frontProxy()};
    return features;
}

std::optional<std::vector<std::string>> StandardSeenFeatureDefaults::stringArray(const std::string& key) const {
    return defaults_.stringArray(key);
}

bool StandardSeenFeatureDefaults::boolValue(const std::string& key) const {
    return defaults_.boolForKey(key);
}

void StandardSeenFeatureDefaults::setStringArray(const std::string& key, std::vector<std::string> value) {
    defaults_.set(key, value);
}

std::string WhatsNewPresentation::id() const {
    std::string joined;
    for (const FeatureIntroduction& entry : entries) joined += (joined.empty() ? "" : ",") + entry.id;
    return joined;
}

const std::map<std::string, std::string>& WhatsNewPresentation::legacySeenFlags() {
    static const std::map<std::string, std::string> flags{{"DiscoveryGuideShown", "discovery"}};
    return flags;
}

std::set<std::string> WhatsNewPresentation::seenFeatureIDs(const SeenFeatureDefaults& defaults) {
    std::set<std::string> seen;
    if (auto stored = defaults.stringArray(seenKey)) seen.insert(stored->begin(), stored->end());
    for (const auto& [flag, feature] : legacySeenFlags()) {
        if (defaults.boolValue(flag)) seen.insert(feature);
    }
    return seen;
}

std::optional<WhatsNewPresentation> WhatsNewPresentation::next(bool isSuppressed, SeenFeatureDefaults& defaults,
                                                               const std::vector<FeatureIntroduction>& features) {
    if (isSuppressed) return std::nullopt;
    std::set<std::string> seen = seenFeatureIDs(defaults);
    WhatsNewPresentation presentation;
    for (const FeatureIntroduction& feature : features) {
        if (!seen.contains(feature.id)) presentation.entries.push_back(feature);
    }
    if (presentation.entries.empty()) return std::nullopt;
    presentation.isFirstLook = seen.empty();
    std::set<std::string> marked = seen;
    for (const FeatureIntroduction& feature : features) marked.insert(feature.id);
    defaults.setStringArray(seenKey, std::vector<std::string>(marked.begin(), marked.end()));
    return presentation;
}

namespace {

QString text(const std::string& key) {
    return AppLanguage::localizedForCurrentChoice(key);
}

} // namespace

WhatsNewView::WhatsNewView(WhatsNewPresentation presentation, std::function<void(NavigationItem)> open, QWidget* parent)
    : QDialog(parent) {
    setObjectName("whatsNew");
    setWindowTitle(QStringLiteral("Muvelo"));
    setFixedWidth(440);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(20);
    auto* heading = new QLabel(text(presentation.isFirstLook ? "More Features" : "What's New"), this);
    QFont headingFont = heading->font();
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.3);
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);
    column->addWidget(heading);

    auto* rows = new QVBoxLayout();
    rows->setSpacing(18);
    for (const FeatureIntroduction& feature : presentation.entries) {
        auto* row = new QHBoxLayout();
        row->setSpacing(12);
        auto* image = new QLabel(this);
        image->setPixmap(symbolIcon(feature.symbol).pixmap(24, 24));
        image->setFixedWidth(28);
        image->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
        row->addWidget(image, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(4);
        auto* title = new QLabel(text(feature.title), this);
        QFont titleFont = title->font();
        titleFont.setBold(true);
        title->setFont(titleFont);
        texts->addWidget(title);
        auto* summary = new QLabel(text(feature.summary), this);
        summary->setWordWrap(true);
        summary->setForegroundRole(QPalette::PlaceholderText);
        texts->addWidget(summary);
        if (feature.action) {
            auto* link = new QPushButton(text(feature.action->title), this);
            link->setFlat(true);
            link->setCursor(Qt::PointingHandCursor);
            link->setStyleSheet("QPushButton { color: palette(link); text-align: left; padding: 0; }");
            NavigationItem destination = feature.action->destination;
            connect(link, &QPushButton::clicked, this, [this, open, destination] {
                accept();
                if (open) QTimer::singleShot(0, [open, destination] { open(destination); });
            });
            texts->addWidget(link, 0, Qt::AlignLeft);
        }
        row->addLayout(texts, 1);
        rows->addLayout(row);
    }
    column->addLayout(rows);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* proceed = new QPushButton(text("Continue"), this);
    proceed->setDefault(true);
    connect(proceed, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(proceed);
    column->addLayout(buttons);
    // Wrapped summaries decide the height; without this the spare height would open gaps between rows.
    setFixedHeight(column->hasHeightForWidth() ? column->heightForWidth(440) : sizeHint().height());
}

} // namespace muvelo

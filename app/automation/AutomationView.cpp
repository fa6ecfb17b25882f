#include "app/automation/AutomationView.h"

#include "app/automation/AutomationSymbol.h"
#include "app/automation/LocationExplanationSheet.h"
#include "app/automation/WiFiRuleFormView.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/Cards.h"
#include "app/uikit/SettingsToggleRow.h"
#include "app/uikit/Style.h"

#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QBoxLayout>
#include <QVBoxLayout>

namespace muvelo {

namespace {

QString pageText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

const QColor automationBlue(0, 122, 255);
const QColor automationOrange(255, 149, 0);

// A divider inset to line up with the header's text.
QWidget* insetDivider(QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(48, 0, 0, 0);
    auto* line = new QFrame(holder);
    line->setFrameShape(QFrame::HLine);
    line->setObjectName("automationDivider");
    QPalette palette = line->palette();
    palette.setColor(QPalette::WindowText, style::separator(palette));
    line->setPalette(palette);
    layout->addWidget(line);
    return holder;
}

QHBoxLayout* insetRow(QWidget* row, int top, int bottom) {
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(48, top, 12, bottom);
    layout->setSpacing(10);
    return layout;
}

QLabel* textLabel(const QString& text, const QFont& font, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    return label;
}

// The card look with the content across the whole card: the rows end at the trailing edge.
CardSurface* fullWidthCard(QWidget* content) {
    CardSurface* card = cardSurface(content);
    auto* layout = static_cast<QBoxLayout*>(card->layout());
    // The surface puts a stretch after the content; the content takes the whole width instead.
    delete layout->takeAt(1);
    layout->setAlignment(content, Qt::Alignment());
    layout->setStretch(0, 1);
    return card;
}

QFont mediumCallout() {
    QFont font = style::callout();
    font.setWeight(QFont::Medium);
    return font;
}

} // namespace

AutomationView::AutomationView(std::unique_ptr<AutomationPageModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName("AutomationView");
    setWindowTitle(pageText("Automation"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    scroll->setWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    // The switch card.
    auto* switchBody = new QWidget(content);
    auto* switchRow = new QHBoxLayout(switchBody);
    switchRow->setContentsMargins(16, 12, 16, 12);
    switchTitle_ = textLabel(QString(), style::headline(), switchBody);
    switchRow->addWidget(switchTitle_);
    switchRow->addStretch(1);
    toggle_ = new ToggleSwitch(switchBody);
    toggle_->setObjectName("automationSwitch");
    switchRow->addWidget(toggle_);
    column->addWidget(fullWidthCard(switchBody));
    connect(toggle_, &QAbstractButton::toggled, this, [this](bool on) { model_->setAutoActivateEnabled(on); });

    // The Wi-Fi card: its header, then rows rebuilt on each change.
    auto* wifiBody = new QWidget(content);
    auto* wifiColumn = new QVBoxLayout(wifiBody);
    wifiColumn->setContentsMargins(0, 0, 0, 0);
    wifiColumn->setSpacing(0);
    auto* header = new QWidget(wifiBody);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(12, 10, 12, 10);
    headerRow->setSpacing(12);
    headerRow->addWidget(new AutomationSymbol("wifi", automationBlue, 24, header), 0, Qt::AlignTop);
    auto* headerText = new QVBoxLayout();
    headerText->setSpacing(2);
    wifiTitle_ = textLabel(QString(), style::headline(), header);
    wifiSubtitle_ = textLabel(QString(), style::caption(), header);
    style::setTextColor(*wifiSubtitle_, style::secondaryText(palette()));
    wifiSubtitle_->setWordWrap(true);
    headerText->addWidget(wifiTitle_);
    headerText->addWidget(wifiSubtitle_);
    headerRow->addLayout(headerText, 1);
    wifiColumn->addWidget(header);
    auto* rowsHolder = new QWidget(wifiBody);
    rows_ = new QVBoxLayout(rowsHolder);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    wifiColumn->addWidget(rowsHolder);
    column->addWidget(fullWidthCard(wifiBody));
    column->addStretch(1);

    otherNetworks_ = new QComboBox(this);
    otherNetworks_->setObjectName("otherNetworksPicker");
    otherNetworks_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    connect(otherNetworks_, &QComboBox::activated, this, [this](int index) {
        const QVariant chosen = otherNetworks_->itemData(index);
        std::optional<UUID> id;
        if (chosen.isValid()) id = UUID::fromString(chosen.toString().toStdString());
        model_->selectOtherNetworksConfiguration(id);
    });

    connect(model_.get(), &AutomationPageModel::changed, this, &AutomationView::render);
    render();
}

AutomationView::~AutomationView() = default;

WiFiRuleFormView* AutomationView::ruleForm() const { return findChild<WiFiRuleFormView*>(); }

void AutomationView::openRuleForm() {
    if (ruleForm()) return;
    auto* form = new WiFiRuleFormView(
        std::make_unique<WiFiRuleFormModel>(model_->storeContainer(), model_->editing(), model_->monitor()), this);
    form->setAttribute(Qt::WA_DeleteOnClose);
    form->open();
}

LocationExplanationSheet* AutomationView::locationExplanation() const { return findChild<LocationExplanationSheet*>(); }

void AutomationView::openLocationExplanation() {
    if (locationExplanation()) return;
    auto* sheet = new LocationExplanationSheet([this] { model_->requestLocationPermission(); }, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

void AutomationView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) render();
    QWidget::changeEvent(event);
}

void AutomationView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor tint = palette().color(QPalette::WindowText);
    tint.setAlphaF(0.05);
    painter.fillRect(rect(), style::controlBackground(palette()));
    painter.fillRect(rect(), tint);
}

void AutomationView::render() {
    setWindowTitle(pageText("Automation"));
    switchTitle_->setText(pageText("Switch Configurations Automatically"));
    toggle_->setAccessibleName(pageText("Switch Configurations Automatically"));
    {
        const QSignalBlocker blocker(toggle_);
        toggle_->setChecked(model_->autoActivateEnabled());
    }
    wifiTitle_->setText(pageText("Wi-Fi Network"));
    wifiSubtitle_->setText(pageText("Switch to a configuration when connected to a selected Wi-Fi network"));

    // The picker outlives the rebuild of the rows.
    otherNetworks_->setParent(this);
    otherNetworks_->hide();
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Gone at once for lookups; deleted once the signal that may be running in it returns.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    QWidget* holder = rows_->parentWidget();
    const auto divider = [&] { rows_->addWidget(insetDivider(holder)); };
    divider();

    const AutomationPageModel::Location location = model_->location();
    if (location != AutomationPageModel::Location::authorized) {
        auto* prompt = new QWidget(holder);
        prompt->setObjectName("locationPrompt");
        auto* row = new QHBoxLayout(prompt);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(12);
        const bool refused = location == AutomationPageModel::Location::refused;
        row->addWidget(new AutomationSymbol(refused ? "location.slash.circle" : "location.circle",
                                            refused ? automationOrange : automationBlue, 24, prompt),
                       0, Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(2);
        texts->addWidget(textLabel(pageText("Location permission required"), mediumCallout(), prompt));
        auto* text = textLabel(pageText("Muvelo needs location permission to detect your Wi-Fi network. This is required by "
                                        "the system \u2014 Muvelo does not collect any location data."),
                               style::caption(), prompt);
        text->setWordWrap(true);
        style::setTextColor(*text, style::secondaryText(palette()));
        texts->addWidget(text);
        row->addLayout(texts, 1);
        // There is no settings pane to open on this desktop: after a refusal the prompt only explains.
        if (!refused) {
            auto* enable = new QPushButton(pageText("Enable"), prompt);
            enable->setObjectName("enableLocation");
            enable->setFont(style::caption());
            connect(enable, &QPushButton::clicked, this, &AutomationView::openLocationExplanation);
            row->addWidget(enable, 0, Qt::AlignTop);
        }
        rows_->addWidget(prompt);
        divider();
    }

    const auto& rules = model_->rules();
    if (rules.empty() && location == AutomationPageModel::Location::authorized) {
        auto* empty = new QWidget(holder);
        auto* row = new QHBoxLayout(empty);
        row->setContentsMargins(0, 16, 0, 16);
        auto* label = textLabel(pageText("No Wi-Fi rules configured"), style::callout(), empty);
        label->setObjectName("noRules");
        style::setTextColor(*label, style::secondaryText(palette()));
        row->addStretch(1);
        row->addWidget(label);
        row->addStretch(1);
        rows_->addWidget(empty);
        divider();
    }
    for (const auto& rule : rules) {
        auto* line = new QWidget(holder);
        line->setObjectName("wifiRule");
        line->setProperty("ssid", QString::fromStdString(rule.ssid));
        auto* row = insetRow(line, 8, 8);
        row->addWidget(new AutomationSymbol("wifi", automationBlue, 14, line));
        row->addWidget(textLabel(QString::fromStdString(rule.ssid), mediumCallout(), line));
        row->addWidget(new AutomationSymbol("arrow.right", automationOrange, 10, line));
        row->addWidget(new AutomationSymbol(rule.configuration.icon, palette().color(QPalette::WindowText), 14, line));
        row->addWidget(textLabel(QString::fromStdString(rule.configuration.name), style::callout(), line));
        row->addStretch(1);
        auto* remove = new QToolButton(line);
        remove->setObjectName("removeRule");
        remove->setAutoRaise(true);
        remove->setIcon(symbolIcon("xmark.circle.fill"));
        remove->setAccessibleName(pageText("Remove"));
        remove->setToolTip(pageText("Remove"));
        const std::string ssid = rule.ssid;
        const UUID id = rule.configuration.id;
        connect(remove, &QToolButton::clicked, this, [this, ssid, id] { model_->removeRule(ssid, id); });
        row->addWidget(remove);
        rows_->addWidget(line);
        divider();
    }
    if (const auto& failure = model_->failure()) {
        auto* line = new QWidget(holder);
        line->setObjectName("automationFailure");
        auto* row = insetRow(line, 6, 6);
        row->setSpacing(6);
        row->addWidget(new AutomationSymbol("exclamationmark.triangle.fill", automationOrange, 12, line));
        auto* text = textLabel(pageText(failure->what) + QString::fromStdString(failure->reason), style::caption(), line);
        text->setObjectName("automationFailureText");
        text->setWordWrap(true);
        style::setTextColor(*text, automationOrange);
        row->addWidget(text, 1);
        rows_->addWidget(line);
        divider();
    }

    // Other Wi-Fi networks.
    auto* other = new QWidget(holder);
    auto* otherRow = insetRow(other, 6, 6);
    otherRow->addWidget(new AutomationSymbol("wifi", style::secondaryText(palette()), 14, other));
    otherRow->addWidget(textLabel(pageText("Other Wi-Fi Networks"), mediumCallout(), other));
    otherRow->addWidget(new AutomationSymbol("arrow.right", automationOrange, 10, other));
    {
        const QSignalBlocker blocker(otherNetworks_);
        otherNetworks_->clear();
        otherNetworks_->addItem(pageText("None"));
        otherNetworks_->setAccessibleName(pageText("Other Wi-Fi Networks"));
        int selected = 0;
        for (const auto& c : model_->configurations()) {
            otherNetworks_->addItem(symbolIcon(c.icon), QString::fromStdString(c.name), QString::fromStdString(c.id.uuidString()));
            if (model_->otherNetworksTarget() == c.id) selected = otherNetworks_->count() - 1;
        }
        otherNetworks_->setCurrentIndex(selected);
    }
    otherNetworks_->setParent(other);
    otherNetworks_->show();
    otherRow->addWidget(otherNetworks_);
    otherRow->addStretch(1);
    rows_->addWidget(other);
    divider();

    // Add.
    auto* add = new QPushButton(holder);
    add->setObjectName("addWiFiRule");
    add->setFlat(true);
    add->setCursor(Qt::PointingHandCursor);
    setAccessibleTexts(*add, "Add Wi-Fi Network", "Opens the form that adds a rule for a Wi-Fi network.");
    auto* addRow = insetRow(add, 10, 10);
    addRow->setSpacing(6);
    addRow->addWidget(new AutomationSymbol("plus", automationBlue, 14, add));
    auto* addText = textLabel(pageText("Add Wi-Fi Network"), style::callout(), add);
    style::setTextColor(*addText, automationBlue);
    addText->setAttribute(Qt::WA_TransparentForMouseEvents);
    addRow->addWidget(addText);
    addRow->addStretch(1);
    add->setMinimumHeight(addRow->sizeHint().height());
    connect(add, &QPushButton::clicked, this, &AutomationView::openRuleForm);
    rows_->addWidget(add);
}

} // namespace muvelo

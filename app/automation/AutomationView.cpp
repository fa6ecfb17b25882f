#include "app/automation/AutomationView.h"

#include "app/automation/AutomationSymbol.h"
#include "app/automation/LocationExplanationSheet.h"
#include "app/automation/WiFiRuleFormView.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/Cards.h"
#include "app/uikit/DeclaredLayout.h"
#include "app/uikit/RowFocus.h"
#include "app/uikit/SettingsToggleRow.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QApplication>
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

#include <algorithm>
#include <vector>

namespace muvelo {

namespace {

QString pageText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

const QColor automationBlue(0, 122, 255);
const QColor automationOrange(255, 149, 0);

// A divider inset to line up with the header's text.
QWidget* insetDivider(QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* line = new QFrame(holder);
    line->setFrameShape(QFrame::HLine);
    line->setObjectName("automationDivider");
    QPalette palette = line->palette();
    palette.setColor(QPalette::WindowText, style::separator(palette));
    line->setPalette(palette);
    ui::rowOn(holder, {line}, {QMargins(48, 0, 0, 0)});
    return holder;
}

// A row of the Wi-Fi card, its content lined up with the header's text.
ui::Box insetRow(int top, int bottom, int spacing = 10) { return {QMargins(48, top, 12, bottom), spacing}; }

QLabel* textLabel(const QString& text, const QFont& font, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    return label;
}

QLabel* wrappedCaption(const QString& text, const QColor& color, QWidget* parent) {
    QLabel* label = textLabel(text, style::caption(), parent);
    label->setWordWrap(true);
    style::setTextColor(*label, color);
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
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->viewport()->setAutoFillBackground(false);
    ui::columnOn(this, {scroll}, {ui::flush});
    auto* content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    scroll->setWidget(content);
    ui::columnOn(content, {switchCard(content), wifiCard(content), ui::stretch()}, {QMargins(16, 16, 16, 16), 12});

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

QWidget* AutomationView::switchCard(QWidget* content) {
    auto* body = new QWidget(content);
    ui::rowOn(body, {texts_.text(switchTitle_ = textLabel(QString(), style::headline(), body), "Switch Configurations Automatically"),
                     ui::stretch(), texts_.name(toggle_ = new ToggleSwitch(body), "Switch Configurations Automatically")},
              {QMargins(16, 12, 16, 12)});
    toggle_->setObjectName("automationSwitch");
    connect(toggle_, &QAbstractButton::toggled, this, [this](bool on) { model_->setAutoActivateEnabled(on); });
    return fullWidthCard(body);
}

// The Wi-Fi card: its header, then rows rebuilt on each change.
QWidget* AutomationView::wifiCard(QWidget* content) {
    auto* body = new QWidget(content);
    auto* header = new QWidget(body);
    ui::rowOn(header, {
        ui::aligned(new AutomationSymbol("wifi", automationBlue, 24, header), Qt::AlignTop),
        ui::grow(ui::column({texts_.text(wifiTitle_ = textLabel(QString(), style::headline(), header), "Wi-Fi Network"),
                             texts_.text(wifiSubtitle_ = textLabel(QString(), style::caption(), header),
                                         "Switch to a configuration when connected to a selected Wi-Fi network")},
                            {.spacing = 2})),
    }, {QMargins(12, 10, 12, 10), 12});
    style::followTextColor(*wifiSubtitle_, style::secondaryText);
    wifiSubtitle_->setWordWrap(true);
    auto* rowsHolder = new QWidget(body);
    rows_ = ui::columnOn(rowsHolder, {}, {ui::flush, 0});
    ui::columnOn(body, {header, rowsHolder}, {ui::flush, 0});
    return fullWidthCard(body);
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

// The rule rows, top to bottom.
std::vector<QWidget*> AutomationView::ruleRows() const {
    std::vector<QWidget*> rows;
    for (int i = 0; i < rows_->count(); ++i) {
        if (QWidget* row = rows_->itemAt(i)->widget(); row != nullptr && row->objectName() == "wifiRule") rows.push_back(row);
    }
    return rows;
}

void AutomationView::render() {
    setWindowTitle(pageText("Automation"));
    texts_.show();
    {
        const QSignalBlocker blocker(toggle_);
        toggle_->setChecked(model_->autoActivateEnabled());
    }
    // The rows are made anew: the keyboard keeps its place, on the picker, on the Remove of the rule that
    // now stands where the removed one stood, or on Add.
    QWidget* focused = QApplication::focusWidget();
    const bool onPicker = focused != nullptr && focused == otherNetworks_;
    const bool onAdd = focused != nullptr && isAncestorOf(focused) && focused->objectName() == "addWiFiRule";
    std::vector<QWidget*> ruleLines = ruleRows();
    const auto onRule = RowFocusPlace::find(ruleLines.size(), [&](std::size_t row) { return std::vector<QWidget*>{ruleLines[row]}; });
    clearRows();
    QWidget* holder = rows_->parentWidget();
    rows_->addWidget(insetDivider(holder));
    // Each row is followed by its divider.
    const auto add = [&](QWidget* row) { ui::append(*rows_, {row, insetDivider(holder)}); };
    const AutomationPageModel::Location location = model_->location();
    if (location != AutomationPageModel::Location::authorized) add(locationPrompt(holder, location == AutomationPageModel::Location::refused));
    const auto& rules = model_->rules();
    if (rules.empty() && location == AutomationPageModel::Location::authorized) add(emptyRow(holder));
    for (const auto& rule : rules) add(ruleRow(holder, rule));
    if (const auto& failure = model_->failure()) add(failureRow(holder, *failure));
    add(otherNetworksRow(holder));
    QPushButton* addRule = addButton(holder);
    rows_->addWidget(addRule);
    ruleLines = ruleRows();
    if (onRule && !ruleLines.empty()) {
        const RowFocusPlace place = onRule->within(ruleLines.size());
        place.restore({ruleLines[place.row]});
        return;
    }
    QWidget* target = onPicker ? otherNetworks_ : onRule || onAdd ? static_cast<QWidget*>(addRule) : nullptr;
    if (target != nullptr) {
        // Made just now: shown with its row before it can take the focus.
        if (target->parentWidget() != holder) target->parentWidget()->show();
        target->show();
        target->setFocus(Qt::OtherFocusReason);
    }
}

void AutomationView::clearRows() {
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
}

QWidget* AutomationView::locationPrompt(QWidget* holder, bool refused) {
    auto* prompt = new QWidget(holder);
    prompt->setObjectName("locationPrompt");
    QHBoxLayout* row = ui::rowOn(prompt, {
        ui::aligned(new AutomationSymbol(refused ? "location.slash.circle" : "location.circle", refused ? automationOrange : automationBlue,
                                         24, prompt),
                    Qt::AlignTop),
        ui::grow(ui::column({textLabel(pageText("Location permission required"), mediumCallout(), prompt),
                             wrappedCaption(pageText("Muvelo needs location permission to detect your Wi-Fi network. This is "
                                                     "required by the system \u2014 Muvelo does not collect any location data."),
                                            style::secondaryText(palette()), prompt)},
                            {.spacing = 2})),
    }, {QMargins(12, 10, 12, 10), 12});
    // There is no settings pane to open on this desktop: after a refusal the prompt only explains.
    if (!refused) {
        auto* enable = new QPushButton(pageText("Enable"), prompt);
        enable->setObjectName("enableLocation");
        enable->setFont(style::caption());
        connect(enable, &QPushButton::clicked, this, &AutomationView::openLocationExplanation);
        ui::append(*row, {ui::aligned(enable, Qt::AlignTop)});
    }
    return prompt;
}

QWidget* AutomationView::emptyRow(QWidget* holder) {
    auto* empty = new QWidget(holder);
    QLabel* label = textLabel(pageText("No Wi-Fi rules configured"), style::callout(), empty);
    label->setObjectName("noRules");
    style::followTextColor(*label, style::secondaryText);
    ui::rowOn(empty, {ui::stretch(), label, ui::stretch()}, {QMargins(0, 16, 0, 16)});
    return empty;
}

QWidget* AutomationView::ruleRow(QWidget* holder, const AutomationPageModel::Rule& rule) {
    auto* line = new QWidget(holder);
    line->setObjectName("wifiRule");
    line->setProperty("ssid", QString::fromStdString(rule.ssid));
    ui::rowOn(line, {
        new AutomationSymbol("wifi", automationBlue, 14, line),
        textLabel(QString::fromStdString(rule.ssid), mediumCallout(), line),
        new AutomationSymbol("arrow.right", automationOrange, 10, line),
        new AutomationSymbol(rule.configuration.icon, palette().color(QPalette::WindowText), 14, line),
        textLabel(QString::fromStdString(rule.configuration.name), style::callout(), line),
        ui::stretch(),
        removeButton(line, rule),
    }, insetRow(8, 8));
    return line;
}

QToolButton* AutomationView::removeButton(QWidget* line, const AutomationPageModel::Rule& rule) {
    auto* remove = new QToolButton(line);
    remove->setObjectName("removeRule");
    remove->setAutoRaise(true);
    remove->setIcon(symbolIcon("xmark.circle.fill"));
    remove->setAccessibleName(pageText("Remove"));
    remove->setToolTip(pageText("Remove"));
    const std::string ssid = rule.ssid;
    const UUID id = rule.configuration.id;
    connect(remove, &QToolButton::clicked, this, [this, ssid, id] { model_->removeRule(ssid, id); });
    return remove;
}

QWidget* AutomationView::failureRow(QWidget* holder, const AutomationPageModel::Failure& failure) {
    auto* line = new QWidget(holder);
    line->setObjectName("automationFailure");
    auto* symbol = new AutomationSymbol("exclamationmark.triangle.fill", automationOrange, 12, line);
    QLabel* text = wrappedCaption(pageText(failure.what) + QString::fromStdString(failure.reason), automationOrange, line);
    text->setObjectName("automationFailureText");
    ui::rowOn(line, {symbol, ui::grow(text)}, insetRow(6, 6, 6));
    return line;
}

// The configuration for other Wi-Fi networks, in the picker that outlives the rows.
QWidget* AutomationView::otherNetworksRow(QWidget* holder) {
    auto* other = new QWidget(holder);
    auto* symbol = new AutomationSymbol("wifi", style::secondaryText(palette()), 14, other);
    QLabel* label = textLabel(pageText("Other Wi-Fi Networks"), mediumCallout(), other);
    auto* arrow = new AutomationSymbol("arrow.right", automationOrange, 10, other);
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
    ui::rowOn(other, {symbol, label, arrow, otherNetworks_, ui::stretch()}, insetRow(6, 6));
    return other;
}

// The whole row is the button: its symbol and text let the clicks through.
QPushButton* AutomationView::addButton(QWidget* holder) {
    auto* add = new QPushButton(holder);
    add->setObjectName("addWiFiRule");
    add->setFlat(true);
    add->setCursor(Qt::PointingHandCursor);
    setAccessibleTexts(*add, "Add Wi-Fi Network", "Opens the form that adds a rule for a Wi-Fi network.");
    auto* symbol = new AutomationSymbol("plus", automationBlue, 14, add);
    QLabel* text = textLabel(pageText("Add Wi-Fi Network"), style::callout(), add);
    style::setTextColor(*text, automationBlue);
    text->setAttribute(Qt::WA_TransparentForMouseEvents);
    QHBoxLayout* row = ui::rowOn(add, {symbol, text, ui::stretch()}, insetRow(10, 10, 6));
    add->setMinimumHeight(row->sizeHint().height());
    connect(add, &QPushButton::clicked, this, &AutomationView::openRuleForm);
    return add;
}

} // namespace muvelo

/*
 * Builds the configuration sheet as cards in a scroll column and keeps it in step with its model.
 * A widget's signal writes to the model, and updateState then redraws what depends on the draft;
 * the name field is instead refreshed from draftChanged. updateState uses setters that do not
 * raise the user-input signals connected here, so it cannot feed back into the model. The build
 * functions must run before the first updateState, which touches widgets from several cards, and
 * fillPicker must be followed by updateState, because refilling loses the selection.
 */
#include "app/configuration/ConfigurationFormView.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/Alert.h"
#include "app/uikit/DeclaredLayout.h"
#include "app/uikit/ListTablePage.h"
#include "app/uikit/SheetFrame.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"
#include "app/window/OutboundSections.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace muvelo {

namespace {

// The text is looked up at the time of the call, so whatever is set from it has to be set again in
// retranslate when the language changes.
QString formText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

// The form's cards: the control background in a rounded rectangle, at `alpha`.
class Card : public QFrame {
public:
    explicit Card(QWidget* parent, double alpha = 1.0) : QFrame(parent), alpha_(alpha) {}

protected:
    // The palette is read at each paint, so the card follows a change of colours. alpha_ scales
    // the colour's own opacity instead of replacing it: a background at 0.8 on a card at 0.5 is
    // painted at 0.4.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor background = style::controlBackground(palette());
        background.setAlphaF(background.alphaF() * alpha_);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 8, 8);
        painter.fillPath(path, background);
    }

private:
    double alpha_;
};

// The padding of a card's rows.
constexpr QMargins cardPadding(12, 10, 12, 10);

// The order of the segments: Direct, Proxy, Block.
constexpr std::array<ProxyMode, 3> segmentModes{ProxyMode::direct, ProxyMode::proxy, ProxyMode::block};
// Titles and symbols run parallel to segmentModes, and the same index serves as button id: id 1 is
// ProxyMode::proxy, "Proxy" and its symbol. Reorder the three arrays together. The titles are keys
// that retranslate looks up.
constexpr std::array<const char*, 3> segmentTitles{"Direct", "Proxy", "Block"};
constexpr std::array<const char*, 3> segmentSymbols{"arrow.right", "arrow.triangle.branch", "xmark.circle"};

} // namespace

// The draft stores the symbol's name, not its position, so reordering this list does not change
// what a saved configuration shows. A stored name that is absent from the list leaves every cell
// unchosen. The size is part of the type, so adding a symbol means changing the 24 here and in the
// header.
const std::array<const char*, 24>& ConfigurationFormView::iconChoices() {
    static const std::array<const char*, 24> choices{
        "house",           "building.2",      "cup.and.saucer",  "airplane",       "wifi",
        "lock.shield",     "globe",           "briefcase",       "book",           "desktopcomputer",
        "laptopcomputer",  "gamecontroller",  "playstation.logo", "xbox.logo",     "apple.logo",
        "formfitting.gamecontroller", "play.rectangle", "vision.pro", "appletv.fill", "steeringwheel.and.hands",
        "4k.tv",           "theatermasks",    "building.columns", "hat.widebrim",
    };
    return choices;
}

// The order matters: the cards are built first, then the signals connected, then the name and
// picker filled, and retranslate comes last because it sets the texts and ends in updateState.
// Setting a name that is not empty already runs updateState through textChanged, so all the
// widgets must exist by then.
ConfigurationFormView::ConfigurationFormView(std::unique_ptr<ConfigurationFormModel> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
    setObjectName("ConfigurationFormView");
    setFixedSize(520, 480);
    setModal(true);
    title_ = new QLabel(this);
    title_->setFont(style::headline());
    SheetFrame frame(*this, {title_, ui::stretch()});
    const ui::ScrollColumn scroll = ui::scrollColumn(this, {QMargins(20, 20, 20, 20), 16});
    buildNameCard(*scroll.column);
    buildIconCard(*scroll.column);
    buildDefaultBlock(*scroll.column);
    buildAutomationNote(*scroll.column);
    scroll.column->addStretch(1);
    scroll.area->setWidget(scroll.body);
    frame.content(scroll.area);
    frame.buttons({cancel_ = new QPushButton(this), ui::stretch(), confirm_ = new QPushButton(this)});
    // A push button in a dialog is auto-default and would take over the Return key while focused.
    // Switching that off here keeps confirm_ as the default button.
    cancel_->setAutoDefault(false);
    confirm_->setDefault(true);

    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    // A failed save leaves the sheet open with the draft untouched, so the user can correct it and
    // try again.
    connect(confirm_, &QPushButton::clicked, this, [this] {
        if (save()) accept();
    });
    connect(name_, &QLineEdit::textChanged, this, [this](const QString& text) {
        model_->setName(text.toStdString());
        updateState();
    });
    // A draft read again (the sheet shown anew) shows its name; typing never comes back here.
    connect(model_.get(), &ConfigurationFormModel::draftChanged, this, [this] {
        const QString name = QString::fromStdString(model_->draft().name);
        // Typing has already put the same text in the model, so the comparison stops here. Setting
        // it regardless would move the cursor to the end while the user edits in the middle of the
        // name.
        if (name_->text() != name) name_->setText(name);
    });
    name_->setText(QString::fromStdString(model_->draft().name));
    fillPicker();
    retranslate();
}

void ConfigurationFormView::buildNameCard(QVBoxLayout& sections) {
    auto* card = new Card(sections.parentWidget());
    ui::rowOn(card, {nameLabel_ = new QLabel(card), ui::stretch(), ui::grow(name_ = new QLineEdit(card))}, {cardPadding});
    name_->setMaximumWidth(250);
    name_->setMaxLength(250);
    sections.addWidget(card);
}

// Lays the symbols out eight to a row, so 24 choices fill three rows; index 10 lands in row 1,
// column 2. The cells go into icons_ in the order of iconChoices, and updateState relies on that
// to match a cell with its symbol by index.
void ConfigurationFormView::buildIconCard(QVBoxLayout& sections) {
    auto* card = new Card(sections.parentWidget());
    iconLabel_ = new QLabel(card);
    iconLabel_->setContentsMargins(0, 4, 0, 0);
    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(4);
    for (std::size_t i = 0; i < iconChoices().size(); ++i) {
        auto* cell = new QToolButton(card);
        cell->setAutoRaise(true);
        cell->setFixedSize(32, 32);
        cell->setIconSize(QSize(16, 16));
        cell->setCheckable(true);
        const std::string symbol = iconChoices()[i];
        cell->setAccessibleDescription(QString::fromStdString(symbol));
        // The symbol is captured by value because the loop's variable is gone when the click
        // comes. Clicking the chosen cell unchecks it in Qt and leaves the draft unchanged, so
        // updateState is what checks it again.
        connect(cell, &QToolButton::clicked, this, [this, symbol] {
            model_->setIcon(symbol);
            updateState();
        });
        grid->addWidget(cell, static_cast<int>(i / 8), static_cast<int>(i % 8));
        grid->setColumnMinimumWidth(static_cast<int>(i % 8), 36);
        icons_.push_back(cell);
    }
    ui::rowOn(card, {ui::aligned(iconLabel_, Qt::AlignTop), ui::stretch(), grid}, {cardPadding});
    sections.addWidget(card);
}

// The default's card (its segments, then the proxy row they open) over its hint.
void ConfigurationFormView::buildDefaultBlock(QVBoxLayout& sections) {
    auto* card = new Card(sections.parentWidget());
    defaultLabel_ = new QLabel(card);
    modeGroup_ = new QButtonGroup(this);
    modeGroup_->setExclusive(true);
    QHBoxLayout* segments = ui::row({}, {.spacing = 0});
    for (std::size_t i = 0; i < segmentModes.size(); ++i) {
        auto* segment = new QToolButton(card);
        segment->setCheckable(true);
        segment->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        segment->setIcon(symbolIcon(segmentSymbols[i]));
        // The explicit id is the index into segmentModes that idClicked hands back below. Without
        // one, QButtonGroup would assign negative ids, which cannot index the array.
        modeGroup_->addButton(segment, static_cast<int>(i));
        segments->addWidget(segment);
        modes_[i] = segment;
    }
    // idClicked comes from a user's click and not from setChecked, so updateState can set the
    // segments without coming back here.
    connect(modeGroup_, &QButtonGroup::idClicked, this, [this](int id) {
        model_->setDefaultMode(segmentModes[static_cast<std::size_t>(id)]);
        updateState();
    });
    ui::columnOn(card, {ui::row({defaultLabel_, ui::stretch(), segments}, {cardPadding}), buildProxyRow(card)}, {ui::flush, 0});
    hint_ = new QLabel(sections.parentWidget());
    hint_->setFont(style::caption());
    style::followTextColor(*hint_, style::secondaryText);
    hint_->setContentsMargins(12, 0, 0, 0);
    hint_->setWordWrap(true);
    sections.addLayout(ui::column({card, hint_}, {.spacing = 4}));
}

// Creates the row that opens under the segments for a proxy default. The picker and the "no
// proxies" label share its place, and updateState shows exactly one of them, depending on whether
// the model has entries.
QWidget* ConfigurationFormView::buildProxyRow(QWidget* card) {
    proxyRow_ = new QWidget(card);
    ui::columnOn(proxyRow_, {
        ui::row({listtable::divider(proxyRow_)}, {QMargins(12, 0, 0, 0)}),
        ui::row({proxyLabel_ = new QLabel(proxyRow_), ui::stretch(), proxyPicker_ = new QComboBox(proxyRow_), noProxies_ = new QLabel(proxyRow_)},
                {cardPadding}),
    }, {ui::flush, 0});
    proxyPicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    noProxies_->setFont(style::callout());
    style::setTextColor(*noProxies_, QColor(0xFF, 0x45, 0x3A));
    // activated is raised by the user's choice only, not by clear or setCurrentIndex, so filling
    // the picker and restoring its selection leave the draft alone.
    connect(proxyPicker_, &QComboBox::activated, this, [this](int index) {
        const QVariant id = proxyPicker_->itemData(index);
        // The first item carries no data, so choosing it gives an invalid variant and clears the
        // default proxy.
        model_->setDefaultProxy(id.isValid() ? UUID::fromString(id.toString().toStdString()) : std::nullopt);
        updateState();
    });
    return proxyRow_;
}

// A fixed hint at half the usual background opacity. It takes no input and depends on the draft in
// no way, so only retranslate touches its texts.
void ConfigurationFormView::buildAutomationNote(QVBoxLayout& sections) {
    auto* note = new Card(sections.parentWidget(), 0.5);
    auto* antenna = new QLabel(note);
    antenna->setPixmap(symbolIcon("antenna.radiowaves.left.and.right").pixmap(18, 18));
    automationTitle_ = new QLabel(note);
    automationTitle_->setFont(style::callout());
    style::followTextColor(*automationTitle_, style::secondaryText);
    automationText_ = new QLabel(note);
    automationText_->setFont(style::caption());
    automationText_->setWordWrap(true);
    style::followTextColor(*automationText_, style::tertiaryText);
    ui::rowOn(note, {ui::aligned(antenna, Qt::AlignTop), ui::grow(ui::column({automationTitle_, automationText_}, {.spacing = 2}))},
              {cardPadding, 10});
    sections.addWidget(note);
}

// In edit mode load replaces the draft with the stored values, so edits left from an earlier
// showing are dropped; in add mode the draft stays. updateState has to come after fillPicker,
// which resets the selection to the first item.
void ConfigurationFormView::showEvent(QShowEvent* event) {
    model_->load();
    fillPicker();
    updateState();
    QDialog::showEvent(event);
}

// Rebuilds the list as the prompt followed by the sections, with a separator between sections but
// none after the prompt. Sections of two and three entries give the prompt at 0, entries at 1 and
// 2, the separator at 3 and entries at 4 to 6. Since separators take up indexes, an entry is found
// by its id string and not by its position.
void ConfigurationFormView::fillPicker() {
    proxyPicker_->clear();
    proxyPicker_->addItem(formText("Select Proxy\u2026"));
    const OutboundPartition<OutboundDirectory::Entry> partition = partitionedByKind(model_->proxies());
    bool first = true;
    for (const auto& section : joinedSections(partition)) {
        if (!first) proxyPicker_->insertSeparator(proxyPicker_->count());
        first = false;
        for (const auto& entry : section) {
            proxyPicker_->addItem(QString::fromStdString(entry.name), QString::fromStdString(entry.id.uuidString()));
        }
    }
}

// Does in code what a click on a segment does. Checking the button would not be enough, since that
// raises no idClicked and the model would keep its old mode.
void ConfigurationFormView::setDefaultMode(ProxyMode mode) {
    model_->setDefaultMode(mode);
    updateState();
}

// isHidden reflects the row's own setting, while isVisible would also be false as long as the
// sheet itself is not on screen.
bool ConfigurationFormView::showsProxyRow() const { return !proxyRow_->isHidden(); }
bool ConfigurationFormView::showsNoProxies() const { return showsProxyRow() && !noProxies_->isHidden(); }
QString ConfigurationFormView::hintText() const { return hint_->text(); }

// Brings every widget that depends on the draft in line with it; it can be called at any time
// after construction and repeated without effect on the model.
void ConfigurationFormView::updateState() {
    const ConfigurationDraft& draft = model_->draft();
    for (std::size_t i = 0; i < icons_.size(); ++i) {
        const bool chosen = draft.icon == iconChoices()[i];
        QToolButton* cell = icons_[i];
        cell->setChecked(chosen);
        const QColor accent = style::accent(palette());
        const QColor tint = chosen ? accent : style::secondaryText(palette());
        QPixmap pixmap(32, 32);
        pixmap.fill(Qt::transparent);
        {
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            paintSymbol(painter, QRectF(0, 0, 32, 32), iconChoices()[i], tint);
        }
        // The ratio is set after painting, so the painter works in plain 32 by 32 pixels and the
        // result then counts as 16 by 16, the cells' icon size, sharp on a double-density screen.
        // Set earlier, the same rectangle would cover 64 pixels and be cut off.
        pixmap.setDevicePixelRatio(2);
        cell->setIcon(QIcon(pixmap));
        QColor fill = accent;
        fill.setAlphaF(0.2);
        cell->setStyleSheet(chosen ? QStringLiteral("QToolButton { background: %1; border: 1.5px solid %2; border-radius: 6px; }")
                                         .arg(fill.name(QColor::HexArgb), accent.name())
                                   : QStringLiteral("QToolButton { background: transparent; border: none; }"));
    }
    for (std::size_t i = 0; i < segmentModes.size(); ++i) modes_[i]->setChecked(segmentModes[i] == draft.defaultMode);
    proxyRow_->setVisible(model_->showsProxyPicker());
    proxyPicker_->setVisible(!model_->hasNoProxies());
    noProxies_->setVisible(model_->hasNoProxies());
    // Index 0 is the prompt. It is also shown when the draft's proxy is no longer in the list; the
    // draft keeps that id until the user picks something.
    int selected = 0;
    if (draft.defaultProxyID) {
        const int found = proxyPicker_->findData(QString::fromStdString(draft.defaultProxyID->uuidString()));
        if (found >= 0) selected = found;
    }
    proxyPicker_->setCurrentIndex(selected);
    hint_->setText(model_->bypassesMuvelo() ? formText("Apps without rules fully bypass Muvelo \u2014 no logs or statistics.")
                                            : formText("Applies to apps without a specific rule in this configuration"));
    confirm_->setEnabled(model_->canSave());
}

// A draft that cannot be saved returns false without an alert, as the model has no message for it.
// With quietErrors_ set, a failed save shows no alert either, but its message can still be read
// through errorMessage.
bool ConfigurationFormView::save() {
    if (!model_->canSave()) return false;
    if (model_->save()) return true;
    if (!quietErrors_) {
        AppAlert alert({QMessageBox::Warning, formText("Error"), model_->errorMessage(), {{formText("OK")}}}, this);
        alert.exec();
    }
    return false;
}

void ConfigurationFormView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QDialog::changeEvent(event);
}

// Sets the texts for the current language, both at construction and on a language change. In the
// picker only item 0 is translated, because the others are names of outbounds. The closing
// updateState is needed for the hint, whose text depends on the default mode.
void ConfigurationFormView::retranslate() {
    title_->setText(formText(model_->isEditing() ? "Edit Configuration" : "Add Configuration"));
    setWindowTitle(title_->text());
    nameLabel_->setText(formText("Name"));
    name_->setPlaceholderText(formText("e.g. Home, Office, Cafe"));
    name_->setAccessibleName(formText("Name"));
    iconLabel_->setText(formText("Icon"));
    for (QToolButton* cell : icons_) cell->setAccessibleName(formText("Icon"));
    defaultLabel_->setText(formText("Default behavior for apps without rules"));
    for (std::size_t i = 0; i < modes_.size(); ++i) modes_[i]->setText(formText(segmentTitles[i]));
    proxyLabel_->setText(formText("Default Proxy"));
    proxyPicker_->setAccessibleName(formText("Proxy"));
    if (proxyPicker_->count() > 0) proxyPicker_->setItemText(0, formText("Select Proxy\u2026"));
    noProxies_->setText(formText("No proxies configured"));
    automationTitle_->setText(formText("Automation"));
    automationText_->setText(
        formText("This configuration can be activated automatically using Automation (e.g. Wi-Fi networks)."));
    cancel_->setText(formText("Cancel"));
    confirm_->setText(formText(model_->isEditing() ? "Save" : "Create Configuration"));
    updateState();
}

} // namespace muvelo

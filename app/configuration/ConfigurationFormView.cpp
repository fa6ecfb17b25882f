#include "app/configuration/ConfigurationFormView.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/ListTablePage.h"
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

QString formText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

// The form's cards: the control background in a rounded rectangle, at `alpha`.
class Card : public QFrame {
public:
    explicit Card(QWidget* parent, double alpha = 1.0) : QFrame(parent), alpha_(alpha) {}

protected:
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

// The order of the segments: Direct, Proxy, Block.
constexpr std::array<ProxyMode, 3> segmentModes{ProxyMode::direct, ProxyMode::proxy, ProxyMode::block};
constexpr std::array<const char*, 3> segmentTitles{"Direct", "Proxy", "Block"};
constexpr std::array<const char*, 3> segmentSymbols{"arrow.right", "arrow.triangle.branch", "xmark.circle"};

} // namespace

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

ConfigurationFormView::ConfigurationFormView(std::unique_ptr<ConfigurationFormModel> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
    setObjectName("ConfigurationFormView");
    setFixedSize(520, 480);
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The header: its padding is its layout's, which no style sheet of the label's can take away.
    auto* header = new QHBoxLayout();
    header->setContentsMargins(16, 16, 16, 16);
    title_ = new QLabel(this);
    title_->setFont(style::headline());
    header->addWidget(title_);
    header->addStretch(1);
    layout->addLayout(header);
    layout->addWidget(listtable::divider(this));

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget(scroll);
    auto* sections = new QVBoxLayout(body);
    sections->setContentsMargins(20, 20, 20, 20);
    sections->setSpacing(16);

    auto* nameCard = new Card(body);
    auto* nameRow = new QHBoxLayout(nameCard);
    nameRow->setContentsMargins(12, 10, 12, 10);
    nameLabel_ = new QLabel(nameCard);
    name_ = new QLineEdit(nameCard);
    name_->setMaximumWidth(250);
    name_->setMaxLength(250);
    nameRow->addWidget(nameLabel_);
    nameRow->addStretch(1);
    nameRow->addWidget(name_, 1);
    sections->addWidget(nameCard);

    auto* iconCard = new Card(body);
    auto* iconRow = new QHBoxLayout(iconCard);
    iconRow->setContentsMargins(12, 10, 12, 10);
    iconLabel_ = new QLabel(iconCard);
    iconLabel_->setContentsMargins(0, 4, 0, 0);
    iconRow->addWidget(iconLabel_, 0, Qt::AlignTop);
    iconRow->addStretch(1);
    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(4);
    for (std::size_t i = 0; i < iconChoices().size(); ++i) {
        auto* cell = new QToolButton(iconCard);
        cell->setAutoRaise(true);
        cell->setFixedSize(32, 32);
        cell->setIconSize(QSize(16, 16));
        cell->setCheckable(true);
        const std::string symbol = iconChoices()[i];
        cell->setAccessibleDescription(QString::fromStdString(symbol));
        connect(cell, &QToolButton::clicked, this, [this, symbol] {
            model_->setIcon(symbol);
            updateState();
        });
        grid->addWidget(cell, static_cast<int>(i / 8), static_cast<int>(i % 8));
        grid->setColumnMinimumWidth(static_cast<int>(i % 8), 36);
        icons_.push_back(cell);
    }
    iconRow->addLayout(grid);
    sections->addWidget(iconCard);

    auto* defaultBlock = new QVBoxLayout();
    defaultBlock->setSpacing(4);
    auto* defaultCard = new Card(body);
    auto* defaultLayout = new QVBoxLayout(defaultCard);
    defaultLayout->setContentsMargins(0, 0, 0, 0);
    defaultLayout->setSpacing(0);
    auto* modeRow = new QHBoxLayout();
    modeRow->setContentsMargins(12, 10, 12, 10);
    defaultLabel_ = new QLabel(defaultCard);
    modeRow->addWidget(defaultLabel_);
    modeRow->addStretch(1);
    modeGroup_ = new QButtonGroup(this);
    modeGroup_->setExclusive(true);
    auto* segments = new QHBoxLayout();
    segments->setSpacing(0);
    for (std::size_t i = 0; i < segmentModes.size(); ++i) {
        auto* segment = new QToolButton(defaultCard);
        segment->setCheckable(true);
        segment->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        segment->setIcon(symbolIcon(segmentSymbols[i]));
        modeGroup_->addButton(segment, static_cast<int>(i));
        segments->addWidget(segment);
        modes_[i] = segment;
    }
    connect(modeGroup_, &QButtonGroup::idClicked, this, [this](int id) {
        model_->setDefaultMode(segmentModes[static_cast<std::size_t>(id)]);
        updateState();
    });
    modeRow->addLayout(segments);
    defaultLayout->addLayout(modeRow);
    proxyRow_ = new QWidget(defaultCard);
    auto* proxyBlock = new QVBoxLayout(proxyRow_);
    proxyBlock->setContentsMargins(0, 0, 0, 0);
    proxyBlock->setSpacing(0);
    auto* indented = new QHBoxLayout();
    indented->setContentsMargins(12, 0, 0, 0);
    indented->addWidget(listtable::divider(proxyRow_));
    proxyBlock->addLayout(indented);
    auto* pickRow = new QHBoxLayout();
    pickRow->setContentsMargins(12, 10, 12, 10);
    proxyLabel_ = new QLabel(proxyRow_);
    proxyPicker_ = new QComboBox(proxyRow_);
    proxyPicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    noProxies_ = new QLabel(proxyRow_);
    noProxies_->setFont(style::callout());
    style::setTextColor(*noProxies_, QColor(0xFF, 0x45, 0x3A));
    pickRow->addWidget(proxyLabel_);
    pickRow->addStretch(1);
    pickRow->addWidget(proxyPicker_);
    pickRow->addWidget(noProxies_);
    proxyBlock->addLayout(pickRow);
    defaultLayout->addWidget(proxyRow_);
    connect(proxyPicker_, &QComboBox::activated, this, [this](int index) {
        const QVariant id = proxyPicker_->itemData(index);
        model_->setDefaultProxy(id.isValid() ? UUID::fromString(id.toString().toStdString()) : std::nullopt);
        updateState();
    });
    defaultBlock->addWidget(defaultCard);
    hint_ = new QLabel(body);
    hint_->setFont(style::caption());
    style::setTextColor(*hint_, style::secondaryText(hint_->palette()));
    hint_->setContentsMargins(12, 0, 0, 0);
    hint_->setWordWrap(true);
    defaultBlock->addWidget(hint_);
    sections->addLayout(defaultBlock);

    auto* note = new Card(body, 0.5);
    auto* noteRow = new QHBoxLayout(note);
    noteRow->setContentsMargins(12, 10, 12, 10);
    noteRow->setSpacing(10);
    auto* antenna = new QLabel(note);
    antenna->setPixmap(symbolIcon("antenna.radiowaves.left.and.right").pixmap(18, 18));
    noteRow->addWidget(antenna, 0, Qt::AlignTop);
    auto* noteText = new QVBoxLayout();
    noteText->setSpacing(2);
    automationTitle_ = new QLabel(note);
    automationTitle_->setFont(style::callout());
    style::setTextColor(*automationTitle_, style::secondaryText(automationTitle_->palette()));
    automationText_ = new QLabel(note);
    automationText_->setFont(style::caption());
    automationText_->setWordWrap(true);
    style::setTextColor(*automationText_, style::tertiaryText(automationText_->palette()));
    noteText->addWidget(automationTitle_);
    noteText->addWidget(automationText_);
    noteRow->addLayout(noteText, 1);
    sections->addWidget(note);
    sections->addStretch(1);
    scroll->setWidget(body);
    layout->addWidget(scroll, 1);

    layout->addWidget(listtable::divider(this));
    auto* footer = new QHBoxLayout();
    footer->setContentsMargins(16, 16, 16, 16);
    cancel_ = new QPushButton(this);
    cancel_->setAutoDefault(false);
    confirm_ = new QPushButton(this);
    confirm_->setDefault(true);
    footer->addWidget(cancel_);
    footer->addStretch(1);
    footer->addWidget(confirm_);
    layout->addLayout(footer);

    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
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
        if (name_->text() != name) name_->setText(name);
    });
    name_->setText(QString::fromStdString(model_->draft().name));
    fillPicker();
    retranslate();
}

void ConfigurationFormView::showEvent(QShowEvent* event) {
    model_->load();
    fillPicker();
    updateState();
    QDialog::showEvent(event);
}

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

void ConfigurationFormView::setDefaultMode(ProxyMode mode) {
    model_->setDefaultMode(mode);
    updateState();
}

bool ConfigurationFormView::showsProxyRow() const { return !proxyRow_->isHidden(); }
bool ConfigurationFormView::showsNoProxies() const { return showsProxyRow() && !noProxies_->isHidden(); }
QString ConfigurationFormView::hintText() const { return hint_->text(); }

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

bool ConfigurationFormView::save() {
    if (!model_->canSave()) return false;
    if (model_->save()) return true;
    if (!quietErrors_) QMessageBox::warning(this, formText("Error"), model_->errorMessage(), QMessageBox::Ok);
    return false;
}

void ConfigurationFormView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QDialog::changeEvent(event);
}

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

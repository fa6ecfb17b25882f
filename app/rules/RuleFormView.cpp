#include "app/rules/RuleFormView.h"

#include "app/rules/AppTypeLabels.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/FocusChain.h"
#include "app/uikit/FormTextField.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/PlainAlertText.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace muvelo {

namespace {

QString rfText(const char* key) { return AppLanguage::localizedForCurrentChoice(key); }

QColor namedColor(const std::string& name, const QPalette& palette) {
    if (name == "green") return QColor(52, 168, 83);
    if (name == "blue") return QColor(10, 122, 255);
    if (name == "red") return QColor(220, 53, 69);
    if (name == "orange") return QColor(245, 130, 32);
    if (name == "gray") return QColor(128, 128, 128);
    if (name == "purple") return QColor(150, 80, 200);
    if (name == "teal") return QColor(48, 176, 199);
    if (name == "indigo") return QColor(88, 86, 214);
    return palette.color(QPalette::PlaceholderText);
}

QFrame* roundedCard(QWidget* parent, const char* name) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setStyleSheet(QString("#%1 { background: palette(base); border-radius: 8px; }").arg(name));
    return frame;
}

QLabel* caption(QWidget* parent, bool wrap = true) {
    auto* label = new QLabel(parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setWordWrap(wrap);
    label->setTextFormat(Qt::PlainText);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QFrame* formDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

struct ComponentLook {
    const char* symbol;
    const char* color;
};

ComponentLook componentLook(ComponentScanner::ComponentType type) {
    switch (type) {
    case ComponentScanner::ComponentType::helperApp: return {"app.badge.fill", "orange"};
    case ComponentScanner::ComponentType::xpcService: return {"gearshape.2.fill", "purple"};
    case ComponentScanner::ComponentType::appExtension: return {"puzzlepiece.extension.fill", "green"};
    case ComponentScanner::ComponentType::frameworkXPC: return {"shippingbox.fill", "indigo"};
    case ComponentScanner::ComponentType::machOExecutable: return {"terminal.fill", "gray"};
    case ComponentScanner::ComponentType::mainApp: return {"app.fill", "blue"};
    }
    return {"app.fill", "blue"};
}

const char* componentLabel(ComponentScanner::ComponentType type) {
    switch (type) {
    case ComponentScanner::ComponentType::helperApp: return "Helper App";
    case ComponentScanner::ComponentType::xpcService: return "XPC Service";
    case ComponentScanner::ComponentType::appExtension: return "App Extension";
    case ComponentScanner::ComponentType::frameworkXPC: return "Framework XPC";
    case ComponentScanner::ComponentType::machOExecutable: return "Executable";
    case ComponentScanner::ComponentType::mainApp: return "Main App";
    }
    return "Executable";
}

} // namespace

RuleDropZone::RuleDropZone(QWidget* parent) : QFrame(parent) {
    setObjectName("RuleDropZone");
    setAcceptDrops(true);
    setFixedHeight(100);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 12, 24, 12);
    layout->setSpacing(8);
    symbol_ = new QLabel(this);
    symbol_->setAlignment(Qt::AlignCenter);
    label_ = new QLabel(this);
    label_->setAlignment(Qt::AlignCenter);
    label_->setForegroundRole(QPalette::PlaceholderText);
    layout->addStretch(1);
    layout->addWidget(symbol_);
    layout->addWidget(label_);
    layout->addStretch(1);
}

void RuleDropZone::dragEnterEvent(QDragEnterEvent* event) {
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.isEmpty() || !urls.front().isLocalFile()) return event->ignore();
    targeted_ = true;
    update();
    event->acceptProposedAction();
}

void RuleDropZone::dragLeaveEvent(QDragLeaveEvent* event) {
    targeted_ = false;
    update();
    QFrame::dragLeaveEvent(event);
}

void RuleDropZone::dropEvent(QDropEvent* event) {
    targeted_ = false;
    update();
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.isEmpty() || !urls.front().isLocalFile()) return event->ignore();
    event->acceptProposedAction();
    emit pathDropped(urls.front().toLocalFile());
}

void RuleDropZone::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = palette().color(QPalette::Highlight);
    QColor border = targeted_ ? accent : palette().color(QPalette::PlaceholderText);
    if (!targeted_) border.setAlphaF(0.3);
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    if (targeted_) {
        QColor fill = accent;
        fill.setAlphaF(0.1);
        painter.setBrush(fill);
    }
    QPen pen(border, 2);
    pen.setDashPattern({4, 2});
    painter.setPen(pen);
    painter.drawRoundedRect(box, 12, 12);
    symbol_->setPixmap(symbolPixmap("arrow.down.doc", targeted_ ? accent : palette().color(QPalette::PlaceholderText), 32));
    QFrame::paintEvent(event);
}

RuleFormView::RuleFormView(std::unique_ptr<RuleFormModel> model, QWidget* parent) : QDialog(parent), model_(std::move(model)) {
    setObjectName("RuleFormView");
    setFixedWidth(520);
    build();
    connect(model_.get(), &RuleFormModel::changed, this, &RuleFormView::render);
    connect(model_.get(), &RuleFormModel::pathTextReplaced, this, [this] {
        if (path_->text().toStdString() != model_->appPath()) path_->setText(QString::fromStdString(model_->appPath()));
    });
    connect(model_.get(), &RuleFormModel::errorRaised, this, &RuleFormView::showError);
    connect(model_.get(), &RuleFormModel::closeRequested, this, &QDialog::accept);
    connect(model_.get(), &RuleFormModel::killSwitchSheetRequested, this, [this](const std::optional<QString>& failure) {
        RuleKillSwitchFilter* filter = model_->environment().killSwitchFilter;
        if (!filter) return;
        filter->openInstallSheet(this, failure, [form = QPointer<RuleFormView>(this)] {
            if (form) form->model().killSwitchInstalled();
        });
    });
    model_->loadInitialState();
    buildConfigurations();
    orderTabsAsLaidOut(*this);
    path_->setText(QString::fromStdString(model_->appPath()));
    alias_->setText(QString::fromStdString(model_->customName()));
    hosts_->setText(QString::fromStdString(model_->targetHosts()));
    ports_->setText(QString::fromStdString(model_->targetPorts()));
    render();
}

RuleFormView::~RuleFormView() = default;

QPushButton* RuleFormView::actionButton(ProxyMode mode) const { return static_cast<QPushButton*>(actions_->button(static_cast<int>(mode))); }

void RuleFormView::build() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* header = new QHBoxLayout();
    header->setContentsMargins(16, 16, 16, 16);
    title_ = new QLabel(this);
    QFont titleFont = title_->font();
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    header->addWidget(title_);
    header->addStretch(1);
    layout->addLayout(header);
    layout->addWidget(formDivider(this));

    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_ = new QWidget(scroll_);
    content_->installEventFilter(this);
    auto* stack = new QVBoxLayout(content_);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(10);
    scroll_->setWidget(content_);
    layout->addWidget(scroll_, 1);

    // The target group: drop zone or card, the banner, the path row.
    dropZone_ = new RuleDropZone(content_);
    connect(dropZone_, &RuleDropZone::pathDropped, this, [this](const QString& path) { model_->resolveChosenPath(path.toStdString()); });
    stack->addWidget(dropZone_);

    card_ = new QFrame(content_);
    card_->setObjectName("targetCard");
    card_->setStyleSheet("#targetCard { background: rgba(128,128,128,0.12); border-radius: 8px; }");
    auto* cardLayout = new QVBoxLayout(card_);
    cardLayout->setContentsMargins(16, 16, 16, 16);
    cardLayout->setSpacing(12);
    auto* row1 = new QHBoxLayout();
    row1->setSpacing(12);
    cardIcon_ = new QLabel(card_);
    cardIcon_->setFixedSize(48, 48);
    cardIcon_->setAlignment(Qt::AlignCenter);
    row1->addWidget(cardIcon_);
    auto* names = new QVBoxLayout();
    names->setSpacing(2);
    cardName_ = new QLabel(card_);
    cardName_->setTextFormat(Qt::PlainText);
    QFont headline = cardName_->font();
    headline.setWeight(QFont::DemiBold);
    cardName_->setFont(headline);
    cardIdentifier_ = caption(card_, false);
    cardBadge_ = caption(card_, false);
    names->addWidget(cardName_);
    names->addWidget(cardIdentifier_);
    names->addWidget(cardBadge_, 0, Qt::AlignLeft);
    row1->addLayout(names, 1);
    clear_ = new QToolButton(card_);
    clear_->setAutoRaise(true);
    clear_->setIcon(QIcon(symbolPixmap("xmark.circle.fill", palette().color(QPalette::PlaceholderText), 16)));
    setAccessibleTexts(*clear_, {}, "Clears the chosen program.");
    connect(clear_, &QToolButton::clicked, this, [this] { model_->clearTarget(); });
    row1->addWidget(clear_, 0, Qt::AlignTop);
    cardLayout->addLayout(row1);
    auto* aliasRow = new QHBoxLayout();
    aliasRow->setSpacing(8);
    aliasLabel_ = new QLabel(card_);
    aliasLabel_->setFixedWidth(36);
    aliasLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    alias_ = new QLineEdit(card_);
    alias_->setMaxLength(256);
    connect(alias_, &QLineEdit::textEdited, this, [this](const QString& t) { model_->setCustomName(t.toStdString()); });
    aliasRow->addWidget(aliasLabel_);
    aliasRow->addWidget(alias_, 1);
    cardLayout->addLayout(aliasRow);
    stack->addWidget(card_);

    banner_ = new QFrame(content_);
    banner_->setObjectName("versionBanner");
    banner_->setStyleSheet("#versionBanner { background: rgba(128,128,128,0.06); border: 1px solid rgba(128,128,128,0.25); border-radius: 8px; }");
    auto* bannerLayout = new QVBoxLayout(banner_);
    bannerLayout->setContentsMargins(10, 10, 10, 10);
    bannerLayout->setSpacing(8);
    bannerText_ = new QLabel(banner_);
    bannerText_->setWordWrap(true);
    bannerText_->setTextFormat(Qt::RichText);
    bannerLayout->addWidget(bannerText_);
    bannerSuggestion_ = new QWidget(banner_);
    auto* suggestion = new QHBoxLayout(bannerSuggestion_);
    suggestion->setContentsMargins(0, 0, 0, 0);
    suggestion->setSpacing(8);
    bannerUseInstead_ = caption(bannerSuggestion_, false);
    bannerPath_ = new QLabel(bannerSuggestion_);
    bannerPath_->setTextFormat(Qt::PlainText);
    bannerPath_->setFont(QFont("monospace"));
    bannerButton_ = new QPushButton(bannerSuggestion_);
    connect(bannerButton_, &QPushButton::clicked, this, [this] { model_->useSuggestedPath(); });
    suggestion->addWidget(bannerUseInstead_);
    suggestion->addWidget(bannerPath_, 1);
    suggestion->addWidget(bannerButton_);
    bannerLayout->addWidget(bannerSuggestion_);
    stack->addWidget(banner_);

    auto* pathBlock = new QVBoxLayout();
    pathBlock->setContentsMargins(0, 18, 0, 0);
    pathBlock->setSpacing(4);
    auto* pathRow = new QHBoxLayout();
    pathRow->setSpacing(8);
    pathLabel_ = new QLabel(content_);
    pathLabel_->setFixedWidth(36);
    pathLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    pathRow->addWidget(pathLabel_);
    path_ = new QLineEdit(content_);
    path_->setObjectName("pathField");
    path_->setMaxLength(4096);
    path_->setFont(QFont("monospace"));
    path_->setPlaceholderText("/usr/bin/example");
    path_->installEventFilter(this);
    connect(path_, &QLineEdit::textEdited, this, [this](const QString& t) { model_->setPathText(t.toStdString()); });
    pathRow->addWidget(path_, 1);
    storedPath_ = new QLabel(content_);
    storedPath_->setTextFormat(Qt::PlainText);
    storedPath_->setFont(QFont("monospace"));
    storedPath_->setStyleSheet("background: palette(base); border-radius: 6px; padding: 4px 6px;");
    pathRow->addWidget(storedPath_, 1);
    reveal_ = new QToolButton(content_);
    reveal_->setIcon(symbolIcon("folder.badge.gearshape"));
    setAccessibleTexts(*reveal_, "Show in File Manager");
    connect(reveal_, &QToolButton::clicked, this, [this] { reveal(model_->appPath()); });
    pathRow->addWidget(reveal_);
    selectFile_ = new QToolButton(content_);
    selectFile_->setIcon(symbolIcon("folder"));
    setAccessibleTexts(*selectFile_, "Select file");
    connect(selectFile_, &QToolButton::clicked, this, &RuleFormView::chooseFile);
    pathRow->addWidget(selectFile_);
    pathStatus_ = new QLabel(content_);
    pathStatus_->setFixedSize(28, 28);
    pathStatus_->setAlignment(Qt::AlignCenter);
    pathRow->addWidget(pathStatus_);
    pathBlock->addLayout(pathRow);
    hint_ = caption(content_);
    hint_->setContentsMargins(44, 0, 0, 0);
    pathBlock->addWidget(hint_);
    stack->addLayout(pathBlock);

    // The action card.
    auto* actionCard = roundedCard(content_, "actionCard");
    auto* actionLayout = new QVBoxLayout(actionCard);
    actionLayout->setContentsMargins(0, 0, 0, 0);
    actionLayout->setSpacing(0);
    auto* actionRow = new QHBoxLayout();
    actionRow->setContentsMargins(12, 10, 12, 10);
    actionLabel_ = new QLabel(actionCard);
    actionRow->addWidget(actionLabel_);
    actionRow->addStretch(1);
    actions_ = new QButtonGroup(this);
    actions_->setExclusive(true);
    const std::pair<ProxyMode, const char*> modes[] = {
        {ProxyMode::direct, "arrow.right"}, {ProxyMode::proxy, "arrow.triangle.branch"}, {ProxyMode::block, "xmark.circle"}};
    auto* segments = new QHBoxLayout();
    segments->setSpacing(0);
    for (const auto& [mode, symbol] : modes) {
        auto* button = new QPushButton(actionCard);
        button->setCheckable(true);
        button->setAutoDefault(false);
        button->setIcon(symbolIcon(symbol));
        actions_->addButton(button, static_cast<int>(mode));
        segments->addWidget(button);
    }
    connect(actions_, &QButtonGroup::idClicked, this, [this](int id) { model_->setProxyMode(static_cast<ProxyMode>(id)); });
    actionRow->addLayout(segments);
    actionLayout->addLayout(actionRow);
    directNote_ = caption(actionCard);
    directNote_->setContentsMargins(12, 0, 12, 8);
    actionLayout->addWidget(directNote_);
    proxyRow_ = new QWidget(actionCard);
    auto* proxyRowLayout = new QVBoxLayout(proxyRow_);
    proxyRowLayout->setContentsMargins(0, 0, 0, 0);
    proxyRowLayout->setSpacing(0);
    proxyRowLayout->addWidget(formDivider(proxyRow_));
    auto* proxyLine = new QHBoxLayout();
    proxyLine->setContentsMargins(12, 10, 12, 10);
    proxyLabel_ = new QLabel(proxyRow_);
    proxyPicker_ = new QComboBox(proxyRow_);
    noProxies_ = new QLabel(proxyRow_);
    noProxies_->setStyleSheet("color: #dc3545;");
    proxyLine->addWidget(proxyLabel_);
    proxyLine->addStretch(1);
    proxyLine->addWidget(proxyPicker_);
    proxyLine->addWidget(noProxies_);
    proxyRowLayout->addLayout(proxyLine);
    connect(proxyPicker_, &QComboBox::activated, this, [this](int index) {
        const QString id = proxyPicker_->itemData(index).toString();
        model_->setSelectedProxyID(id.isEmpty() ? std::nullopt : UUID::fromString(id.toStdString()));
    });
    actionLayout->addWidget(proxyRow_);
    spawnedRow_ = new QWidget(actionCard);
    auto* spawnedLayout = new QVBoxLayout(spawnedRow_);
    spawnedLayout->setContentsMargins(0, 0, 0, 0);
    spawnedLayout->addWidget(formDivider(spawnedRow_));
    spawned_ = new QCheckBox(spawnedRow_);
    spawned_->setContentsMargins(12, 10, 12, 10);
    spawnedLayout->addWidget(spawned_);
    connect(spawned_, &QCheckBox::clicked, this, [this](bool on) { model_->setSpawnedProcessesInherit(on); });
    actionLayout->addWidget(spawnedRow_);
    actionLayout->addWidget(formDivider(actionCard));
    auto* killRow = new QHBoxLayout();
    killRow->setContentsMargins(12, 10, 12, 10);
    killSwitchLabel_ = new QLabel(actionCard);
    killSwitch_ = new QCheckBox(actionCard);
    killRow->addWidget(killSwitchLabel_);
    killRow->addSpacing(6);
    killSwitchHelp_ = HelpGlyph::explaining(
        "Once enabled, this app is blocked from accessing the network when the Muvelo proxy is not running or the proxy "
        "server connection fails. Kill Switch is enforced by the system content filter and remains active after you quit "
        "Muvelo or restart this computer. Connections to loopback addresses (127.0.0.1, ::1) are not subject to Kill Switch.",
        actionCard);
    killRow->addWidget(killSwitchHelp_);
    killRow->addStretch(1);
    killRow->addWidget(killSwitch_);
    placeBeforeInTabOrder(*killSwitchHelp_, *killSwitch_);
    connect(killSwitch_, &QCheckBox::clicked, this, [this](bool on) { model_->setKillSwitch(on); });
    actionLayout->addLayout(killRow);
    // Under a switch that reads on while the content filter is missing or off: why it is not in effect.
    killSwitchWarning_ = new QWidget(actionCard);
    killSwitchWarning_->setObjectName("killSwitchWarning");
    auto* warningRow = new QHBoxLayout(killSwitchWarning_);
    warningRow->setContentsMargins(12, 0, 12, 8);
    warningRow->setSpacing(4);
    auto* warningMark = new QLabel(killSwitchWarning_);
    {
        QPixmap mark(12, 12);
        mark.fill(Qt::transparent);
        QPainter painter(&mark);
        painter.setRenderHint(QPainter::Antialiasing);
        paintSymbol(painter, QRectF(0, 0, 12, 12), "exclamationmark.triangle.fill", QColor(255, 149, 0));
        painter.end();
        warningMark->setPixmap(mark);
    }
    warningMark->setAlignment(Qt::AlignTop);
    warningRow->addWidget(warningMark, 0, Qt::AlignTop);
    killSwitchWarningText_ = new QLabel(killSwitchWarning_);
    killSwitchWarningText_->setTextFormat(Qt::PlainText);
    killSwitchWarningText_->setWordWrap(true);
    killSwitchWarningText_->setFont(style::caption());
    style::setTextColor(*killSwitchWarningText_, style::secondaryText(palette()));
    warningRow->addWidget(killSwitchWarningText_, 1);
    warningRow->addSpacing(12);
    killSwitchFix_ = new QPushButton(killSwitchWarning_);
    killSwitchFix_->setFont(style::caption());
    warningRow->addWidget(killSwitchFix_, 0, Qt::AlignVCenter);
    connect(killSwitchFix_, &QPushButton::clicked, model_.get(), &RuleFormModel::fixKillSwitch);
    actionLayout->addWidget(killSwitchWarning_);
    stack->addWidget(actionCard);

    // Advanced options.
    advanced_ = roundedCard(content_, "advancedOptions");
    auto* advancedLayout = new QVBoxLayout(advanced_);
    advancedLayout->setContentsMargins(12, 10, 12, 10);
    advancedLayout->setSpacing(0);
    advancedHeader_ = new QToolButton(advanced_);
    advancedHeader_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    advancedHeader_->setAutoRaise(true);
    connect(advancedHeader_, &QToolButton::clicked, this, [this] { model_->setAdvancedOptionsExpanded(!model_->advancedOptionsExpanded()); });
    advancedLayout->addWidget(advancedHeader_, 0, Qt::AlignLeft);
    advancedBody_ = new QWidget(advanced_);
    auto* body = new QVBoxLayout(advancedBody_);
    body->setContentsMargins(0, 8, 0, 0);
    body->setSpacing(4);
    hostsLabel_ = new QLabel(advancedBody_);
    hosts_ = new LinesEditor(3, 8, advancedBody_);
    hosts_->setObjectName("targetHosts");
    hosts_->editor().setFont(QFont("monospace"));
    setAccessibleTexts(hosts_->editor(), "Target Hosts");
    hostsExample_ = caption(advancedBody_);
    portsLabel_ = new QLabel(advancedBody_);
    ports_ = new LinesEditor(2, 4, advancedBody_);
    ports_->setObjectName("targetPorts");
    ports_->editor().setFont(QFont("monospace"));
    setAccessibleTexts(ports_->editor(), "Target Ports");
    portsExample_ = caption(advancedBody_);
    defaultTrafficNote_ = caption(advancedBody_);
    defaultTrafficNote_->setStyleSheet("background: rgba(245,130,32,0.08); border-radius: 6px; padding: 8px;");
    dnsNote_ = caption(advancedBody_);
    dnsNote_->setStyleSheet("background: rgba(10,122,255,0.06); border-radius: 6px; padding: 8px;");
    for (QWidget* w : std::initializer_list<QWidget*>{hostsLabel_, hosts_, hostsExample_, portsLabel_, ports_, portsExample_,
                                                       defaultTrafficNote_, dnsNote_}) {
        body->addWidget(w);
    }
    connect(hosts_, &LinesEditor::textChanged, this, [this](const QString& t) { model_->setTargetHosts(t.toStdString()); });
    connect(ports_, &LinesEditor::textChanged, this, [this](const QString& t) { model_->setTargetPorts(t.toStdString()); });
    advancedLayout->addWidget(advancedBody_);
    stack->addWidget(advanced_);

    // Configurations: its rows are made once the configurations are read.
    configurationCard_ = roundedCard(content_, "configurationCard");
    auto* configurationLayout = new QVBoxLayout(configurationCard_);
    configurationLayout->setContentsMargins(0, 0, 0, 4);
    configurationLayout->setSpacing(0);
    configurationHeader_ = new QLabel(configurationCard_);
    configurationHeader_->setContentsMargins(12, 10, 12, 10);
    configurationLayout->addWidget(configurationHeader_);
    configurationLayout->addWidget(formDivider(configurationCard_));
    stack->addWidget(configurationCard_);

    // Child components.
    children_ = new QFrame(content_);
    auto* childrenLayout = new QVBoxLayout(children_);
    childrenLayout->setContentsMargins(0, 0, 0, 0);
    childrenLayout->setSpacing(8);
    childrenHeader_ = new QLabel(children_);
    childrenHeader_->setContentsMargins(10, 0, 0, 0);
    childrenHeader_->setFont(headline);
    childrenLayout->addWidget(childrenHeader_);
    auto* listBox = roundedCard(children_, "childList");
    childrenList_ = new QVBoxLayout(listBox);
    childrenList_->setContentsMargins(0, 0, 0, 0);
    childrenList_->setSpacing(0);
    childrenLayout->addWidget(listBox);
    stack->addWidget(children_);
    stack->addStretch(1);

    layout->addWidget(formDivider(this));
    auto* bar = new QHBoxLayout();
    bar->setContentsMargins(16, 16, 16, 16);
    cancel_ = new QPushButton(this);
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    bar->addWidget(cancel_);
    bar->addStretch(1);
    conflict_ = caption(this, false);
    bar->addWidget(conflict_);
    scanning_ = caption(this, false);
    bar->addWidget(scanning_);
    save_ = new QPushButton(this);
    save_->setDefault(true);
    connect(save_, &QPushButton::clicked, this, [this] { model_->save(); });
    bar->addWidget(save_);
    layout->addLayout(bar);
}

void RuleFormView::buildConfigurations() {
    auto* layout = static_cast<QVBoxLayout*>(configurationCard_->layout());
    for (const AppConfiguration& configuration : model_->configurations()) {
        auto* row = new QWidget(configurationCard_);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(12, 6, 12, 6);
        line->setSpacing(10);
        auto* box = new QCheckBox(QString::fromStdString(configuration.name()), row);
        const UUID id = configuration.id();
        connect(box, &QCheckBox::clicked, this, [this, id](bool) { model_->toggleConfiguration(id); });
        line->addWidget(box);
        auto* tag = new QLabel(row);
        tag->setStyleSheet("color: #34a853; background: rgba(52,168,83,0.15); border-radius: 6px; padding: 1px 6px;");
        tag->setVisible(configuration.isActive());
        line->addWidget(tag);
        line->addStretch(1);
        layout->addWidget(row);
        configurationBoxes_.push_back(box);
        activeTags_.push_back(tag);
    }
}

void RuleFormView::render() {
    if (rendering_) return;
    rendering_ = true;
    RuleFormModel& m = *model_;
    const bool add = m.isAddMode();
    setWindowTitle(rfText(add ? "Add Rule" : "Edit Rule"));
    title_->setText(windowTitle());

    const bool hasTarget = !m.bundleID().empty();
    dropZone_->setVisible(!hasTarget);
    dropZone_->label()->setText(rfText("Drop an app, tool, script, folder, or symlink here"));
    card_->setVisible(hasTarget);
    if (hasTarget) {
        if (!m.appIcon().isNull()) {
            cardIcon_->setPixmap(m.appIcon().pixmap(48, 48));
        } else {
            cardIcon_->setPixmap(symbolPixmap(AppTypeLabels::symbolName(m.appType()), palette().color(QPalette::PlaceholderText), 24));
        }
        cardName_->setText(QString::fromStdString(m.appName()));
        cardIdentifier_->setText(QString::fromStdString(m.shownIdentifier()));
        const auto runtime = m.scriptRuntimeLabel();
        const QColor badge = namedColor(m.targetBadgeColor(), palette());
        cardBadge_->setText(runtime ? QString::fromStdString(*runtime) : AppTypeLabels::displayName(m.appType(), AppLanguage::currentChoice()));
        cardBadge_->setStyleSheet(QString("color: %1; background: rgba(%2,%3,%4,0.12); border-radius: 7px; padding: 2px 6px;")
                                      .arg(badge.name())
                                      .arg(badge.red())
                                      .arg(badge.green())
                                      .arg(badge.blue()));
    }
    clear_->setVisible(add);
    clear_->setAccessibleName(rfText("Clear"));
    aliasLabel_->setText(rfText("Alias"));
    alias_->setPlaceholderText(rfText("Optional, for easier identification"));
    alias_->setAccessibleName(rfText("Alias"));
    if (alias_->text().toStdString() != m.customName()) alias_->setText(QString::fromStdString(m.customName()));

    const auto& suggestion = m.versionSuggestion();
    banner_->setVisible(add && suggestion.has_value());
    if (suggestion) {
        bannerText_->setText(rfText("Version %1 is part of this path, so the rule stops matching after an upgrade.")
                                 .arg(QString("<b style=\"color:#f58220\">%1</b>").arg(QString::fromStdString(suggestion->versionSegment).toHtmlEscaped())));
        bannerSuggestion_->setVisible(suggestion->replacement.has_value());
        if (suggestion->replacement) {
            const bool stable = suggestion->replacement->kind == VersionedPathReplacement::Kind::stablePath;
            bannerUseInstead_->setText(rfText("Use instead:"));
            bannerPath_->setText(QString::fromStdString(suggestion->replacement->path));
            bannerButton_->setText(rfText(stable ? "Use This Path" : "Use Directory"));
        }
    }

    pathLabel_->setText(rfText("Path"));
    path_->setVisible(add);
    path_->setAccessibleName(rfText("Path"));
    storedPath_->setVisible(!add);
    storedPath_->setText(m.appPath().empty() ? rfText("N/A") : QString::fromStdString(m.appPath()));
    reveal_->setVisible(!add);
    reveal_->setEnabled(!m.appPath().empty());
    reveal_->setToolTip(rfText("Show in File Manager"));
    const auto status = m.pathStatus();
    selectFile_->setVisible(add && status == RuleFormModel::PathStatus::idle);
    selectFile_->setToolTip(rfText("Select file"));
    pathStatus_->setVisible(add && status != RuleFormModel::PathStatus::idle);
    switch (status) {
    case RuleFormModel::PathStatus::resolving:
        pathStatus_->setPixmap({});
        pathStatus_->setText("\u2026");
        pathStatus_->setToolTip(rfText("Resolving\u2026"));
        break;
    case RuleFormModel::PathStatus::resolved:
        pathStatus_->setPixmap(symbolPixmap("checkmark.circle.fill", QColor(52, 168, 83), 20));
        pathStatus_->setToolTip(rfText("Resolved"));
        break;
    case RuleFormModel::PathStatus::invalid:
        pathStatus_->setPixmap(symbolPixmap("xmark.circle.fill", palette().color(QPalette::PlaceholderText), 20));
        pathStatus_->setToolTip({});
        break;
    case RuleFormModel::PathStatus::idle: break;
    }
    hint_->setVisible(add);
    if (status == RuleFormModel::PathStatus::invalid) {
        hint_->setText("\u26A0 " + m.pathMessage());
        hint_->setStyleSheet("color: #dc3545;");
    } else {
        hint_->setText(rfText("A path, or a Bundle ID prefix for every app under it \u2014 for example com.example.*"));
        hint_->setStyleSheet({});
    }

    actionLabel_->setText(rfText("Action"));
    const std::pair<ProxyMode, const char*> modeNames[] = {{ProxyMode::direct, "Direct"}, {ProxyMode::proxy, "Proxy"}, {ProxyMode::block, "Block"}};
    for (const auto& [mode, name] : modeNames) {
        actionButton(mode)->setText(rfText(name));
        actionButton(mode)->setChecked(m.proxyMode() == mode);
    }
    directNote_->setText(rfText("Traffic fully bypasses Muvelo \u2014 no logs or statistics."));
    directNote_->setVisible(m.proxyMode() == ProxyMode::direct);
    proxyRow_->setVisible(m.proxyMode() == ProxyMode::proxy);
    proxyLabel_->setText(rfText("Proxy Server"));
    noProxies_->setText(rfText("No proxies configured"));
    noProxies_->setVisible(m.proxies().empty());
    proxyPicker_->setVisible(!m.proxies().empty());
    proxyPicker_->clear();
    proxyPicker_->addItem(rfText("Select Proxy\u2026"), QString());
    for (const auto& section : m.proxySections()) {
        proxyPicker_->insertSeparator(proxyPicker_->count());
        for (const auto& entry : section) proxyPicker_->addItem(QString::fromStdString(entry.name), QString::fromStdString(entry.id.uuidString()));
    }
    const int chosen = m.selectedProxyID() ? proxyPicker_->findData(QString::fromStdString(m.selectedProxyID()->uuidString())) : 0;
    proxyPicker_->setCurrentIndex(chosen < 0 ? 0 : chosen);
    spawnedRow_->setVisible(m.offersSpawnedProcessesSwitch());
    spawned_->setText(rfText("Apply to spawned processes"));
    spawned_->setChecked(m.spawnedProcessesInherit());
    killSwitchLabel_->setText(rfText("Kill Switch"));
    killSwitchLabel_->setEnabled(m.proxyMode() != ProxyMode::direct);
    killSwitch_->setChecked(m.killSwitchIsOn());
    killSwitch_->setEnabled(m.proxyMode() != ProxyMode::direct);
    killSwitch_->setAccessibleName(rfText("Kill Switch"));
    const auto shortfall = m.killSwitchShortfall();
    killSwitchWarning_->setVisible(shortfall.has_value());
    if (shortfall) {
        const bool missing = *shortfall == RuleFormModel::KillSwitchShortfall::filterMissing;
        killSwitchWarningText_->setText(
            rfText(missing ? "The content filter is not installed: while the proxy is not running, this app can still connect."
                           : "The content filter is turned off: while the proxy is not running, this app can still connect."));
        killSwitchFix_->setText(rfText(missing ? "Install" : "Re-enable"));
    }

    advanced_->setVisible(m.showsAdvancedOptions());
    advancedHeader_->setText(rfText("Advanced Options") + (m.hasFilterText() ? QString::fromUtf8("  \u25CF") : QString()));
    advancedHeader_->setArrowType(m.advancedOptionsExpanded() ? Qt::DownArrow : Qt::RightArrow);
    advancedBody_->setVisible(m.advancedOptionsExpanded());
    // Texts the model changed itself (a prefix empties both) reach the fields; typing is left alone.
    if (hosts_->text().toStdString() != m.targetHosts()) hosts_->setText(QString::fromStdString(m.targetHosts()));
    if (ports_->text().toStdString() != m.targetPorts()) ports_->setText(QString::fromStdString(m.targetPorts()));
    hostsLabel_->setText(rfText("Target Hosts"));
    hosts_->setPrompt(rfText("Any"));
    hosts_->setAccessibleName(rfText("Target Hosts"));
    hosts_->setProperty("malformed", m.hostsAreMalformed());
    hosts_->setStyleSheet(m.hostsAreMalformed() ? "#targetHosts { border: 1px solid #dc3545; }" : "");
    hostsExample_->setText(rfText("Example: ") + "*.example.com, 10.0.0.0/8, 10.1.0.0-10.5.255.255, -ads.example.com");
    portsLabel_->setText(rfText("Target Ports"));
    ports_->setPrompt(rfText("Any"));
    ports_->setAccessibleName(rfText("Target Ports"));
    ports_->setProperty("malformed", m.portsAreMalformed());
    ports_->setStyleSheet(m.portsAreMalformed() ? "#targetPorts { border: 1px solid #dc3545; }" : "");
    portsExample_->setText(rfText("Example: ") + "80, 443, 8000-9000, -3124");
    defaultTrafficNote_->setText(rfText("Traffic from this app that does not match the filter above will follow the Configuration "
                                        "default. Make sure that suits your setup."));
    defaultTrafficNote_->setVisible(m.showsDefaultTrafficNote());
    dnsNote_->setText(rfText("Hostname matching needs plaintext DNS.") + "\n" +
                      rfText("If the app, browser, or system uses encrypted DNS (DoH/DoT), these rules can only match by IP and port."));
    dnsNote_->setVisible(m.showsDNSNote());

    configurationCard_->setVisible(m.showsConfigurationCard());
    configurationHeader_->setText(rfText("Add to Configurations"));
    for (std::size_t i = 0; i < configurationBoxes_.size(); ++i) {
        configurationBoxes_[i]->setChecked(m.selectedConfigIDs().count(m.configurations()[i].id()) > 0);
        activeTags_[i]->setText(rfText("Active"));
    }

    renderChildren();

    cancel_->setText(rfText("Cancel"));
    const auto row = m.conflictRow();
    conflict_->setVisible(row != RuleFormModel::ConflictRow::none);
    if (row != RuleFormModel::ConflictRow::none) {
        conflict_->setText((row == RuleFormModel::ConflictRow::hard ? QString::fromUtf8("\u26A0 ") : QString::fromUtf8("\u24D8 ")) + m.conflictText());
    }
    scanning_->setVisible(m.isScanning() && !m.environment().showChildRulesUI);
    scanning_->setText(rfText("Scanning\u2026"));
    save_->setText(m.saveButtonTitle());
    save_->setEnabled(!m.isSaveDisabled());
    rendering_ = false;
    fitHeight();
}

void RuleFormView::renderChildren() {
    RuleFormModel& m = *model_;
    children_->setVisible(m.showsChildComponents());
    if (!m.showsChildComponents()) return;
    if (m.isScanning()) {
        childrenHeader_->setText(rfText("Child Components"));
    } else if (m.scanCompleted()) {
        childrenHeader_->setText(rfText("%1 Child Components").arg(static_cast<qlonglong>(m.childComponents().size())));
    } else {
        childrenHeader_->clear();
    }
    while (QLayoutItem* item = childrenList_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    childrenList_->parentWidget()->setVisible(!m.isScanning() && m.scanCompleted() && !m.childComponents().empty());
    if (m.isScanning() || !m.scanCompleted()) return;
    const auto components = m.childComponents();
    for (std::size_t i = 0; i < components.size(); ++i) {
        const auto& component = components[i];
        auto* row = new QWidget(childrenList_->parentWidget());
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(10, 6, 10, 6);
        line->setSpacing(10);
        const ComponentLook look = componentLook(component.type);
        const QColor color = namedColor(look.color, palette());
        auto* symbol = new QLabel(row);
        symbol->setFixedWidth(20);
        symbol->setPixmap(symbolPixmap(look.symbol, color, 14));
        line->addWidget(symbol);
        auto* texts = new QLabel(QString::fromStdString(component.name) + "\n" + QString::fromStdString(component.bundleID), row);
        texts->setTextFormat(Qt::PlainText);
        line->addWidget(texts, 1);
        QLabel* kind = caption(row, false);
        kind->setText(rfText(componentLabel(component.type)));
        kind->setStyleSheet(QString("color: %1; background: rgba(%2,%3,%4,0.15); border-radius: 4px; padding: 2px 6px;")
                                .arg(color.name())
                                .arg(color.red())
                                .arg(color.green())
                                .arg(color.blue()));
        line->addWidget(kind);
        auto* reveal = new QToolButton(row);
        reveal->setAutoRaise(true);
        reveal->setIcon(symbolIcon("folder"));
        reveal->setToolTip(rfText("Show in File Manager"));
        setAccessibleTexts(*reveal, "Show in File Manager");
        const std::string path = component.path;
        connect(reveal, &QToolButton::clicked, this, [this, path] { this->reveal(path); });
        line->addWidget(reveal);
        childrenList_->addWidget(row);
        if (i + 1 < components.size()) childrenList_->addWidget(formDivider(childrenList_->parentWidget()));
    }
    orderTabsAsLaidOut(*this);
}

void RuleFormView::fitHeight() {
    // The sheet grows with its content up to its mode's height.
    const int maximum = model_->isAddMode() ? 604 : 544;
    const int chrome = 120;
    const int wanted = content_->sizeHint().height();
    scroll_->setFixedHeight(std::min(wanted, maximum - chrome));
    setFixedHeight(std::min(maximum, scroll_->height() + chrome));
}

void RuleFormView::showError() {
    if (alert_) return;
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(rfText("Error"));
    box->setText(rfText("Error"));
    box->setTextFormat(Qt::PlainText);
    setPlainInformativeText(*box, model_->errorMessage());
    box->addButton(rfText("OK"), QMessageBox::AcceptRole);
    for (QLabel* label : box->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    connect(box, &QMessageBox::finished, this, [this](int) {
        alert_ = nullptr;
        model_->dismissError();
    });
    alert_ = box;
    box->open();
}

void RuleFormView::chooseFile() {
    auto* dialog = new QFileDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Not the desktop's own dialog: it could not follow the choice of a link itself.
    dialog->setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::DontResolveSymlinks);
    dialog->setFileMode(QFileDialog::ExistingFile);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& file) {
        if (!file.isEmpty()) model_->resolveChosenPath(file.toStdString());
    });
    dialog->open();
}

void RuleFormView::reveal(const std::string& path) {
    if (path.empty()) return;
    // The folder that holds the file; the file managers' own selection call is not everywhere.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(QString::fromStdString(path)).absolutePath()));
}

void RuleFormView::changeEvent(QEvent* event) {
    // Back from the install sheet (or any window) the content filter may have changed: the kill
    // switch's warning follows it.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ActivationChange) render();
    QDialog::changeEvent(event);
}

bool RuleFormView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == path_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Return in the field submits the path; it does not also press Save.
            model_->submitPath();
            return true;
        }
    }
    if (watched == content_ && event->type() == QEvent::LayoutRequest) fitHeight();
    return QDialog::eventFilter(watched, event);
}

} // namespace muvelo

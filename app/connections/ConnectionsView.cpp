/*
 * Builds the connections page and keeps it in step with its view model. User actions go into the
 * model through setters, and the model's signals come back to the update methods, which redraw
 * from the model's present state and so can be called repeatedly. Rules are read from the catalog
 * on construction, on showing, after a configuration save and when the window becomes active
 * again. Polling and the save subscription last only while the page is shown. Row buttons and
 * mouse clicks meet in openDetails and addRule, which check the row themselves.
 */
#include "app/connections/ConnectionsView.h"

#include "app/connections/ConnectionSearchField.h"
#include "app/connections/ConnectionTexts.h"
#include "app/connections/ConnectionsViewModel.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "app/store/PersistenceStack.h"
#include "app/store/StoreDidSavePublisher.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/RowActions.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QDialog>
#include <QComboBox>
#include <QEvent>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPainterPath>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace muvelo {


// Turns the chosen fallback into a symbol, text and colour, or nothing when none is chosen. Direct
// and block are handled first because only an entry is expected to carry the ID dereferenced
// further down. An entry called Home reads "via Home"; one whose name can no longer be found gets
// the red "proxy missing" chip.
std::optional<DiscoveryFallbackChip> discoveryFallbackChip(const std::optional<OutboundReference>& fallback,
                                                           ConnectionDiscoveryFallbacks& fallbacks) {
    if (!fallback) return std::nullopt;
    if (fallback->isDirect()) return DiscoveryFallbackChip{"exclamationmark.triangle.fill", connectionsText("Direct \u26A0"), connectioncolors::orange()};
    if (fallback->isBlock()) return DiscoveryFallbackChip{"hand.raised.fill", connectionsText("Block"), connectioncolors::red()};
    if (auto name = fallbacks.entryName(*fallback->entryID())) {
        return DiscoveryFallbackChip{"arrow.triangle.2.circlepath", connectionsText("via %1").arg(QString::fromStdString(*name)),
                                     connectioncolors::blue()};
    }
    return DiscoveryFallbackChip{"exclamationmark.triangle", connectionsText("proxy missing"), connectioncolors::red()};
}

// Rounds the remaining time up to whole seconds, so 0.4 s left still reads 0:01, and clamps a
// passed end to 0:00. Hours appear only when there are any: 3725 s gives 1:02:05 and 65 s gives
// 1:05.
QString discoveryCountdownText(const Date& endsAt, const Date& now) {
    const auto left = static_cast<long long>(std::max(0.0, std::ceil(endsAt.timeIntervalSince(now))));
    const long long hours = left / 3600, minutes = left / 60 % 60, seconds = left % 60;
    const QString time = hours > 0 ? QStringLiteral("%1:%2:%3").arg(hours).arg(minutes, 2, 10, QChar('0')).arg(seconds, 2, 10, QChar('0'))
                                   : QStringLiteral("%1:%2").arg(minutes).arg(seconds, 2, 10, QChar('0'));
    return connectionsText("Turns off in %1").arg(time);
}

// Below 680 the gaps shrink to 12: a width of 679 gives 12, 680 gives 20. A width of zero or less
// means no layout has happened yet and gets the wide spacing.
int connectionsToolbarSpacing(double width) {
    if (width <= 0) return 20;
    return width < 680 ? 12 : 20;
}


// Builds the widgets from top to bottom, connects them to the model, and fills in texts and state
// last, when everything they touch exists. The model is used by reference and must outlive the
// page, since the destructor still calls it.
ConnectionsView::ConnectionsView(ConnectionsViewModel& model, ConnectionRuleCatalog& rules, ConnectionRuleAdding& adding,
                                 ConnectionDiscoveryFallbacks& fallbacks, QWidget* parent)
    : QWidget(parent), model_(model), rules_(rules), adding_(adding), fallbacks_(fallbacks), fetchFailures_(model.clock()) {
    setObjectName("ConnectionsView");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The Discovery banner, on its orange wash.
    discoveryBanner_ = new QFrame(this);
    discoveryBanner_->setObjectName("connections-discovery-banner");
    discoveryBanner_->setAutoFillBackground(true);
    auto* discoveryRow = new QHBoxLayout(discoveryBanner_);
    discoveryRow->setContentsMargins(12, 8, 12, 8);
    discoveryRow->setSpacing(10);
    const QFont title3 = style::title3();
    // Symbols in the banner take the height of the title font, so icon and text stay level when
    // that font changes size.
    const int title3Symbol = QFontMetrics(title3).height();
    discoveryRow->addWidget(symbolLabel("binoculars", connectioncolors::orange(), title3Symbol, discoveryBanner_), 0, Qt::AlignVCenter);
    discoveryTitle_ = new QLabel(discoveryBanner_);
    discoveryTitle_->setObjectName("connections-discovery-title");
    discoveryTitle_->setFont(title3);
    style::setTextColor(*discoveryTitle_, connectioncolors::orange());
    discoveryRow->addWidget(discoveryTitle_, 0, Qt::AlignVCenter);
    discoverySubtitle_ = new QLabel(discoveryBanner_);
    discoverySubtitle_->setObjectName("connections-discovery-detail");
    discoverySubtitle_->setFont(style::callout());
    style::followTextColor(*discoverySubtitle_, style::secondaryText);
    discoveryRow->addWidget(discoverySubtitle_, 0, Qt::AlignVCenter);
    // The fallback's chip: its symbol and text on a capsule of its colour.
    discoveryChip_ = new QFrame(discoveryBanner_);
    discoveryChip_->setObjectName("connections-discovery-chip");
    auto* chip = new QHBoxLayout(discoveryChip_);
    chip->setContentsMargins(8, 4, 8, 4);
    chip->setSpacing(4);
    discoveryChipSymbol_ = new QLabel(discoveryChip_);
    discoveryChipText_ = new QLabel(discoveryChip_);
    discoveryChipText_->setFont(style::callout());
    chip->addWidget(discoveryChipSymbol_, 0, Qt::AlignVCenter);
    chip->addWidget(discoveryChipText_, 0, Qt::AlignVCenter);
    discoveryRow->addWidget(discoveryChip_, 0, Qt::AlignVCenter);
    discoveryPause_ = new QToolButton(discoveryBanner_);
    discoveryPause_->setObjectName("connections-discovery-pause");
    discoveryPause_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    discoveryPause_->setFont(title3);
    discoveryPause_->setIconSize(QSize(title3Symbol, title3Symbol));
    discoveryRow->addWidget(discoveryPause_, 0, Qt::AlignVCenter);
    connect(discoveryPause_, &QToolButton::clicked, this, [this] { model_.setDiscoveryPaused(!model_.isDiscoveryPaused()); });
    discoveryChange_ = new QToolButton(discoveryBanner_);
    discoveryChange_->setObjectName("connections-discovery-change");
    discoveryChange_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    discoveryChange_->setFont(title3);
    discoveryChange_->setIconSize(QSize(title3Symbol, title3Symbol));
    discoveryChange_->setIcon(symbolIcon("slider.horizontal.3"));
    discoveryRow->addWidget(discoveryChange_, 0, Qt::AlignVCenter);
    // The reopening flag tells the sheet's cancel handler that Discovery was already running:
    // cancelling then leaves it on, while cancelling the first choice turns it off. It is set
    // before the request, so it already holds when the sheet opens.
    connect(discoveryChange_, &QToolButton::clicked, this, [this] {
        model_.setReopeningFallbackSheet(true);
        model_.setChoosingDiscoveryFallback(true);
    });
    discoveryRow->addStretch(1);
    discoveryCountdown_ = new QLabel(discoveryBanner_);
    discoveryCountdown_->setObjectName("connections-discovery-countdown");
    // Counting down in place: digits of one width keep the text from shifting each second.
    discoveryCountdown_->setFont(style::equalWidthDigits(style::callout()));
    style::followTextColor(*discoveryCountdown_, style::secondaryText);
    discoveryRow->addWidget(discoveryCountdown_, 0, Qt::AlignVCenter);
    // The countdown is read again every second while it shows.
    countdownTick_ = new QTimer(this);
    countdownTick_->setInterval(1000);
    connect(countdownTick_, &QTimer::timeout, this, &ConnectionsView::refreshCountdown);
    column->addWidget(discoveryBanner_);

    // The encrypted-DNS warning, on its yellow wash.
    dohBanner_ = new QFrame(this);
    dohBanner_->setObjectName("connections-doh-banner");
    dohBanner_->setAutoFillBackground(true);
    auto* banner = new QHBoxLayout(dohBanner_);
    banner->setContentsMargins(12, 10, 12, 10);
    banner->setSpacing(10);
    banner->addWidget(symbolLabel("exclamationmark.triangle.fill", connectioncolors::yellow(), 18, dohBanner_), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    dohTitle_ = new QLabel(dohBanner_);
    QFont semibold = style::callout();
    semibold.setWeight(QFont::DemiBold);
    dohTitle_->setFont(semibold);
    dohDetail_ = new QLabel(dohBanner_);
    dohDetail_->setWordWrap(true);
    dohDetail_->setFont(style::caption());
    style::followTextColor(*dohDetail_, style::secondaryText);
    dohApps_ = new QLabel(dohBanner_);
    dohApps_->setObjectName("connections-doh-apps");
    dohApps_->setWordWrap(true);
    dohApps_->setFont(style::caption());
    dohAdvice_ = new QLabel(dohBanner_);
    dohAdvice_->setObjectName("connections-doh-advice");
    dohAdvice_->setWordWrap(true);
    dohAdvice_->setFont(style::caption());
    style::followTextColor(*dohAdvice_, style::secondaryText);
    for (QLabel* line : {dohTitle_, dohDetail_, dohApps_, dohAdvice_}) texts->addWidget(line);
    banner->addLayout(texts, 1);
    banner->addSpacing(8);
    dohDismiss_ = new QToolButton(dohBanner_);
    dohDismiss_->setObjectName("connections-doh-dismiss");
    dohDismiss_->setAutoRaise(true);
    dohDismiss_->setIcon(QIcon(symbolPixmap("xmark.circle.fill", style::secondaryText(palette()), 16)));
    banner->addWidget(dohDismiss_, 0, Qt::AlignTop);
    // The flag stays set for the life of this page, so apps suspected later do not bring the
    // banner back.
    connect(dohDismiss_, &QToolButton::clicked, this, [this] {
        dohDismissed_ = true;
        updateBanner();
    });
    column->addWidget(dohBanner_);
    // Both banners fill their own background from the palette's Window colour, so the wash is
    // written there and nowhere else; child labels keep their text colours.
    for (auto [wash, colour, alpha] : {std::tuple{discoveryBanner_, connectioncolors::orange(), 0.1},
                                       std::tuple{dohBanner_, connectioncolors::yellow(), 0.12}}) {
        QPalette washed = wash->palette();
        QColor tint = colour;
        tint.setAlphaF(alpha);
        // The tint laid over the page's own background, so that it reads the same in light and dark.
        const QColor base = washed.color(QPalette::Base);
        // An opaque blend, computed per channel. Orange at 0.1 over white gives about (255, 244,
        // 230), over black about (26, 15, 0).
        const QColor mixed = QColor::fromRgbF(base.redF() * (1 - alpha) + tint.redF() * alpha, base.greenF() * (1 - alpha) + tint.greenF() * alpha,
                                              base.blueF() * (1 - alpha) + tint.blueF() * alpha);
        washed.setColor(QPalette::Window, mixed);
        wash->setPalette(washed);
    }

    // The toolbar: the search, Logging and Discovery each with its help, and clearing the log; its
    // spacing follows its width.
    auto* bar = new QWidget(this);
    bar->setObjectName("connections-toolbar");
    bar->setMinimumWidth(0);
    tools_ = new QHBoxLayout(bar);
    tools_->setContentsMargins(12, 8, 12, 8);
    // Starts with the spacing for an unknown width; eventFilter replaces it at the toolbar's first
    // resize.
    tools_->setSpacing(connectionsToolbarSpacing(0));
    auto* searchGroup = new QHBoxLayout();
    searchGroup->setSpacing(6);
    auto* operatorGroup = new QHBoxLayout();
    operatorGroup->setSpacing(4);
    dot_ = new ConnectionSearchOperatorDot(model_.filters().nextKind, false, bar);
    operatorGroup->addWidget(dot_, 0, Qt::AlignVCenter);
    kind_ = new QComboBox(bar);
    kind_->setObjectName("connections-kind");
    kind_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    operatorGroup->addWidget(kind_, 0, Qt::AlignVCenter);
    searchGroup->addLayout(operatorGroup);
    search_ = new ConnectionSearchField(model_, false, bar);
    searchGroup->addWidget(search_, 1);
    tools_->addLayout(searchGroup, 1);
    // Lays out label, help and switch as one group. Label and switch are created here and handed
    // back through the pointer references, so the members are set only after the call; the help
    // glyph is made by the caller.
    const auto switchGroup = [bar](QLabel*& label, HelpGlyph* help, ToggleSwitch*& toggle, const char* name) {
        auto* group = new QHBoxLayout();
        group->setSpacing(6);
        label = new QLabel(bar);
        toggle = new ToggleSwitch(bar);
        toggle->setObjectName(name);
        group->addWidget(label, 0, Qt::AlignVCenter);
        group->addWidget(help, 0, Qt::AlignVCenter);
        group->addWidget(toggle, 0, Qt::AlignVCenter);
        return group;
    };
    // The Logging help follows the switch, so it is made when it opens.
    auto* loggingHelp = new HelpGlyph(
        [this] {
            return new HelpGlyphText(model_.isLive() ? "Recording connections.\nTurn off to improve performance."
                                                     : "Better performance.\nTraffic flows normally without recording.");
        },
        bar);
    loggingHelp->setObjectName("connections-logging-help");
    tools_->addLayout(switchGroup(loggingLabel_, loggingHelp, logging_, "connections-logging"));
    // Set before toggled is connected below, so taking over the model's state does not write it
    // back.
    logging_->setChecked(model_.isLive());
    auto* discoveryHelp = HelpGlyph::explaining(
        "Finds command-line tools, helpers and daemons.\nTurn it on, run the program, then click Add Rule on its row.", bar);
    discoveryHelp->setObjectName("connections-discovery-help");
    tools_->addLayout(switchGroup(discoveryLabel_, discoveryHelp, discovery_, "connections-discovery"));
    {
        QPalette tinted = discovery_->palette();
        tinted.setColor(QPalette::Highlight, connectioncolors::orange());
        discovery_->setPalette(tinted);
    }
    clear_ = new QToolButton(bar);
    clear_->setObjectName("connections-clear");
    clear_->setAutoRaise(true);
    clear_->setIcon(symbolIcon("trash"));
    tools_->addWidget(clear_, 0, Qt::AlignVCenter);
    bar->installEventFilter(this);
    toolbar_ = bar;
    column->addWidget(bar);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);

    // Changes the kind for the next term only; terms already committed keep theirs. The filters
    // are copied, changed and set as a whole, so the terms pass through untouched. Any index other
    // than 1, including the -1 of an empty box, counts as "Contains".
    connect(kind_, &QComboBox::currentIndexChanged, this, [this](int index) {
        ConnectionSearchFilters filters = model_.filters();
        filters.nextKind = index == 1 ? ConnectionSearchTerm::Kind::doesNotContain : ConnectionSearchTerm::Kind::contains;
        dot_->setKind(filters.nextKind);
        model_.setFilters(std::move(filters));
    });
    connect(logging_, &ToggleSwitch::toggled, this, [this](bool on) { model_.setLive(on); });
    // Logging can also be switched from outside this page, so the switch and its tooltip follow
    // the model and not just the click.
    connect(&model_, &ConnectionsViewModel::isLiveChanged, this, [this] {
        logging_->setChecked(model_.isLive());
        updateLoggingHelp();
    });
    connect(clear_, &QToolButton::clicked, this, [this] { model_.setConnections({}); });
    connect(discovery_, &ToggleSwitch::toggled, this, [this](bool on) { model_.setDiscoveryMode(on); });
    // Slots run in the order they are connected: the banner and the list are brought up to date
    // before a sheet opens over them. These connections exist before the list and the stack do,
    // which is why updateDiscovery checks both for null.
    connect(&model_, &ConnectionsViewModel::discoveryChanged, this, &ConnectionsView::updateDiscovery);
    connect(&model_, &ConnectionsViewModel::discoveryChanged, this, &ConnectionsView::showFallbackSheetWhenAsked);
    readFallbackApplies();

    // The log and its empty states.
    stack_ = new QStackedWidget(this);
    list_ = new QListView(stack_);
    list_->setObjectName("connections-list");
    setAccessibleTexts(*list_, "Connections");
    // Lets the view measure one row and use that size for the rest, which keeps a long log quick
    // to lay out. It holds only while the delegate gives each row the same height.
    list_->setUniformItemSizes(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    entries_ = new ConnectionEntriesModel(model_, list_);
    list_->setModel(entries_);
    // The row's info and Add Rule as buttons the keyboard and screen readers reach.
    rowActions_ = new RowActionBar(*list_, [] { return 0; }, [this](int row) {
        std::vector<RowAction> actions;
        if (row < 0 || row >= entries_->rowCount()) return actions;
        const auto shown = entries_->presentation(row);
        // Only the row's size is taken and its origin is put at zero, so the button rectangles are
        // relative to the row and not to the viewport. The info button's place depends on whether
        // Add Rule stands beside it.
        const QRect cell(QPoint(0, 0), list_->visualRect(entries_->index(row, 0)).size());
        if (shown.showsInfo) {
            actions.push_back({connectionsText("View connection details"), connectionsText("View connection details"),
                               ConnectionRowDelegate::infoRect(cell, shown.showsAddRule), true, [this, row] { openDetails(row); }});
        }
        if (shown.showsAddRule) {
            const QString bundleID = QString::fromStdString(entries_->entry(row).log.bundleID);
            actions.push_back({connectionsText("Add Rule"), connectionsText("Add a proxy rule for %1").arg(bundleID),
                               ConnectionRowDelegate::addRuleRect(cell), true, [this, row] { addRule(row); }});
        }
        return actions;
    });
    // Hands the list model a hook for after its changes, so the scroll position is decided on rows
    // that are already in place.
    entries_->setAfterChanges([this] { showFirstEntry(); });
    list_->setItemDelegate(new ConnectionRowDelegate(*entries_, list_));
    // Mouse events of an item view arrive at its viewport, so the filter must sit there and not on
    // the list itself.
    list_->viewport()->installEventFilter(this);
    auto* empty = new QWidget(stack_);
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->addStretch();
    emptySymbol_ = new QLabel(empty);
    emptySymbol_->setObjectName("connections-empty-symbol");
    emptySymbol_->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptySymbol_);
    emptyTitle_ = new QLabel(empty);
    emptyTitle_->setObjectName("connections-empty-title");
    emptyTitle_->setFont(style::headline());
    emptyTitle_->setAlignment(Qt::AlignCenter);
    emptyDetail_ = new QLabel(empty);
    emptyDetail_->setObjectName("connections-empty-detail");
    emptyDetail_->setAlignment(Qt::AlignCenter);
    emptyDetail_->setWordWrap(true);
    style::followTextColor(*emptyDetail_, style::secondaryText);
    emptyColumn->addWidget(emptyTitle_);
    emptyColumn->addWidget(emptyDetail_);
    emptyColumn->addStretch();
    // The order fixes the indexes: 0 is the list and 1 the empty state, as entriesChanged and
    // shownState expect.
    stack_->addWidget(list_);
    stack_->addWidget(empty);
    column->addWidget(stack_, 1);

    connect(&model_, &ConnectionsViewModel::filteredEntriesChanged, this, &ConnectionsView::entriesChanged);
    connect(&model_.detector(), &EncryptedDNSDetector::suspectedBundleIDsChanged, this, &ConnectionsView::updateBanner);
    // retranslate already runs the banner, Discovery and entry updates, so it needs all widgets
    // above. The rules are not read at that point; reloadRules reads them and checks the banner
    // once more.
    retranslate();
    reloadRules();
    entriesChanged();
}

// Does something only when the page goes away without having been hidden, since hideEvent resets
// the token.
ConnectionsView::~ConnectionsView() {
    // A page held past its hiding (the window keeps a page it let go under an alert until the alert
    // returns) must not stop the poll of the page shown after it.
    if (pollStarted_) model_.deactivate(*pollStarted_);
}

// Reads the configuration again and passes on what depends on it. ruleList_ must be assigned
// before updateBanner, which matches the suspected apps against it.
void ConnectionsView::reloadRules() {
    readFallbackApplies();
    ruleList_ = rules_.rules();
    auto names = connectionRuleNames(ruleList_);
    // Assigned, and the labels rebuilt, only when a rule's naming changed.
    if (names != model_.ruleNames()) {
        model_.setRuleNames(std::move(names));
        model_.refreshEntries();
    }
    updateBanner();
}

// Reads the rules at once, because saves made while the page was hidden were not observed, and
// then listens for further ones.
void ConnectionsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    reloadRules();
    if (!saves_) {
        // The callback is delivered through the main actor's executor and may arrive after the
        // page was hidden or destroyed: the guarded pointer covers the second case and the
        // visibility check the first.
        QPointer<ConnectionsView> self(this);
        saves_ = storeDidSavePublisher(PersistenceStack::configurationEntityNames(), [self] {
            if (self && self->isVisible()) self->reloadRules();
        }, MainActor::current().executor());
    }
    // The token names this activation, so a later deactivate ends this page's poll and not one
    // started by another page.
    pollStarted_ = model_.activate();
}

// Undoes showEvent: drops the subscription, which lets the next show make a new one, and gives the
// token back. Resetting the token keeps the destructor from deactivating a second time.
void ConnectionsView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    saves_.reset();
    if (pollStarted_) model_.deactivate(*pollStarted_);
    pollStarted_.reset();
}

void ConnectionsView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    // The empty state's symbol is drawn in the palette's secondary colour: a new palette draws it again.
    if (event->type() == QEvent::PaletteChange && emptySymbol_) {
        // Without clearing the name, entriesChanged would find the symbol unchanged and keep the
        // pixmap in the old colour.
        emptySymbolName_.clear();
        entriesChanged();
    }
    // Back from a sheet (a rule may have been added or renamed): the rules are read again.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && isVisible()) reloadRules();
    QWidget::changeEvent(event);
}

// Sets the texts again in the current language and runs the updates that compose texts from state.
// Besides a language change, the constructor uses it for the first fill.
void ConnectionsView::retranslate() {
    // Clearing and refilling the box moves its index through -1 and 0. Unblocked, that would reach
    // the handler above and reset the model's next kind to "Contains"; the index is therefore read
    // from the model and restored while signals are off.
    const QSignalBlocker blocker(kind_);
    const int index = model_.filters().nextKind == ConnectionSearchTerm::Kind::contains ? 0 : 1;
    kind_->clear();
    kind_->addItem(connectionsText("Contains"));
    kind_->addItem(connectionsText("Does not contain"));
    kind_->setCurrentIndex(index);
    loggingLabel_->setText(connectionsText("Logging"));
    logging_->setAccessibleName(connectionsText("Logging"));
    discoveryLabel_->setText(connectionsText("Discovery"));
    discovery_->setAccessibleName(connectionsText("Discovery"));
    kind_->setAccessibleName(connectionsText("Filter"));
    updateLoggingHelp();
    clear_->setToolTip(connectionsText("Clear all logs"));
    clear_->setAccessibleName(connectionsText("Clear all logs"));
    dohTitle_->setText(connectionsText("Hostname rules may be affected"));
    dohDetail_->setText(connectionsText(
        "These apps show signs of encrypted DNS or private name resolution, so Muvelo can only see IP addresses — not the "
        "original DNS queries. Hostname-based Target Hosts filters may silently miss."));
    dohAdvice_->setText(connectionsText("Try disabling Secure DNS / DNS over HTTPS in the app's settings, or use IP ranges in these rules."));
    dohDismiss_->setToolTip(connectionsText("Dismiss until next session"));
    dohDismiss_->setAccessibleName(connectionsText("Dismiss until next session"));
    updateBanner();
    updateDiscovery();
    entries_->refreshPresentations();
    entriesChanged();
}

// A tooltip is a stored string, unlike the help glyph, whose text is made when it opens, so it has
// to be set again after each change of Logging or language.
void ConnectionsView::updateLoggingHelp() {
    logging_->setToolTip(model_.isLive() ? connectionsText("Recording connections.\nTurn off to improve performance.")
                                         : connectionsText("Better performance.\nTraffic flows normally without recording."));
}

// The answer depends on the configuration, so it is read again with each reloadRules and not just
// once.
void ConnectionsView::readFallbackApplies() { model_.setDiscoveryFallbackApplies(fallbacks_.defaultLeadsToDirect()); }

// Runs on each Discovery change but opens a sheet only when the model asks for one and none is
// open. The sheet starts from the present fallback: a proxy with its ID, direct or block; with no
// fallback nothing is preselected.
void ConnectionsView::showFallbackSheetWhenAsked() {
    if (!model_.isChoosingDiscoveryFallback() || sheet_) return;
    std::optional<DiscoveryFallbackKind> kind;
    std::optional<UUID> proxyID;
    if (const auto& fallback = model_.discoveryFallback()) {
        kind = fallback->isEntry() ? DiscoveryFallbackKind::proxy : fallback->isDirect() ? DiscoveryFallbackKind::direct
                                                                                          : DiscoveryFallbackKind::block;
        proxyID = fallback->entryID();
    }
    sheet_ = new DiscoveryFallbackSheet(fallbacks_.offeredProxies(), kind, proxyID, fallbacks_.confirmation(), this);
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    // A closed sheet is deleted later; a new request may open the next one at once.
    connect(sheet_, &QDialog::finished, this, [this] { sheet_ = nullptr; });
    connect(sheet_, &DiscoveryFallbackSheet::confirmed, this, [this](DiscoveryFallbackKind chosen, std::optional<UUID> id) {
        model_.confirmDiscoveryFallback(chosen, id);
    });
    connect(sheet_, &DiscoveryFallbackSheet::cancelled, this, [this] {
        // The request is withdrawn first. If it still stood once sheet_ is cleared, the next
        // Discovery change, such as the switching off below, would open the sheet again.
        model_.setChoosingDiscoveryFallback(false);
        if (model_.isReopeningFallbackSheet()) {
            model_.setReopeningFallbackSheet(false);
        } else {
            model_.setDiscoveryMode(false);
        }
    });
    // Opens window-modal and returns at once, so the result comes only through the signals
    // connected above.
    sheet_->open();
}

// Redraws everything that depends on Discovery from the model: rows, switch, banner, countdown and
// empty state. It keeps no state of its own, so the signal need not say what changed.
void ConnectionsView::updateDiscovery() {
    // A row offers Add Rule only in Discovery.
    if (entries_) entries_->refreshPresentations();
    {
        // The switch is following the model here; without the blocker its toggled signal would
        // send the value back as if the user had clicked.
        const QSignalBlocker blocker(discovery_);
        discovery_->setChecked(model_.isDiscoveryMode());
    }
    discovery_->setToolTip(connectionsText(
        "Finds command-line tools, helpers and daemons.\nTurn it on, run the program, then click Add Rule on its row."));
    discoveryBanner_->setVisible(model_.isDiscoveryMode());
    discoveryTitle_->setText(connectionsText("Discovery Mode"));
    // When the configuration's default applies there is no fallback to show or change: the
    // subtitle takes the chip's place and the Change button is hidden.
    const bool followsDefault = model_.discoveryFollowsDefault();
    discoverySubtitle_->setText(connectionsText("Apps without rules follow the configuration's default behavior."));
    discoverySubtitle_->setVisible(followsDefault);
    const std::optional<DiscoveryFallbackChip> chip = followsDefault ? std::nullopt : discoveryFallbackChip(model_.discoveryFallback(), fallbacks_);
    discoveryChip_->setVisible(chip.has_value());
    if (chip) {
        discoveryChipSymbol_->setPixmap(symbolPixmap(chip->symbol, chip->color, 14));
        discoveryChipText_->setText(chip->text);
        style::setTextColor(*discoveryChipText_, chip->color);
        QColor fill = chip->color;
        fill.setAlphaF(0.12);
        // The selector names the chip, so its two labels do not get a background of their own. The
        // radius is half the height, read after symbol and text are set, which makes the ends
        // round: a height of 26 gives 13.
        discoveryChip_->setStyleSheet(QStringLiteral("#connections-discovery-chip { background: rgba(%1, %2, %3, %4); border-radius: %5px; }")
                                          .arg(fill.red())
                                          .arg(fill.green())
                                          .arg(fill.blue())
                                          .arg(fill.alphaF())
                                          .arg(discoveryChip_->sizeHint().height() / 2));
    }
    const bool paused = model_.isDiscoveryPaused();
    discoveryPause_->setText(paused ? connectionsText("Resume") : connectionsText("Pause"));
    discoveryPause_->setIcon(symbolIcon(paused ? "play.fill" : "pause.fill"));
    discoveryChange_->setVisible(!followsDefault);
    discoveryChange_->setText(connectionsText("Change"));
    discoveryChange_->setToolTip(connectionsText("Change Discovery fallback policy"));
    refreshCountdown();
    // The empty state names Discovery while it is on.
    if (stack_) entriesChanged();
}

// Shows the time left, or hides the label and stops the timer when Discovery is off or has no end
// time. It is both the timer's slot and part of updateDiscovery, so the timer starts and stops
// with the model's state.
void ConnectionsView::refreshCountdown() {
    const std::optional<Date>& endsAt = model_.discoveryEndsAt();
    const bool counting = model_.isDiscoveryMode() && endsAt.has_value();
    discoveryCountdown_->setVisible(counting);
    if (!counting) {
        countdownTick_->stop();
        return;
    }
    discoveryCountdown_->setText(discoveryCountdownText(*endsAt, model_.clock().wallNow()));
    // Starting a running timer would put its next tick off by a full second, so frequent Discovery
    // changes could hold the countdown's own ticks back.
    if (!countdownTick_->isActive()) countdownTick_->start();
}

int ConnectionsView::toolbarSpacing() const { return tools_->spacing(); }

// Lists the suspected apps that the current rules make relevant. Run it after a change of the
// suspects, the rules or the dismissal; the banner shows only with at least one affected app and
// no dismissal.
void ConnectionsView::updateBanner() {
    const auto affected = encryptedDNSAffectedApps(model_.detector().suspectedBundleIDs(), ruleList_);
    QStringList names;
    for (const auto& bundle : affected) names << QString::fromStdString(bundle);
    dohApps_->setText(connectionsText("Affected apps: ") + names.join(QStringLiteral(", ")));
    dohBanner_->setVisible(!dohDismissed_ && !affected.empty());
}

// Brings the list model in step first, then picks the list or the empty state from the entries
// that pass the filters.
void ConnectionsView::entriesChanged() {
    entries_->follow();
    const auto& shown = model_.filteredEntries();
    if (shown.empty()) {
        // The filters are blamed only if there is something to filter: two terms over 40
        // connections with no hit give "No Matching Connections", the same terms over an empty log
        // give "No Connections".
        const bool filtered = !model_.filters().terms.empty() && !model_.connections().empty();
        emptyTitle_->setText(filtered ? connectionsText("No Matching Connections") : connectionsText("No Connections"));
        const char* symbol = filtered ? "line.3.horizontal.decrease.circle" : "arrow.left.arrow.right";
        // Entries can change often while the page stays empty, so the pixmap is drawn only when
        // the symbol differs. changeEvent clears the name to force a new drawing.
        if (emptySymbolName_ != symbol) {
            emptySymbolName_ = symbol;
            emptySymbol_->setPixmap(symbolPixmap(symbol, style::secondaryText(palette()), 40));
        }
        emptyDetail_->setText(filtered ? connectionsText("No connection matches the filters in the search box. Remove one to widen the search.")
                              : model_.isDiscoveryMode() ? connectionsText("Discovery mode is on. Connections from all apps will appear here.")
                                                         : connectionsText("Connection logs will appear here when network activity is detected."));
        stack_->setCurrentIndex(1);
        return;
    }
    stack_->setCurrentIndex(0);
}

// Scrolls to the top when a different entry takes the first row, and leaves the position alone
// when only other rows change. An emptied list forgets the ID, so whatever comes first afterwards
// counts as new.
void ConnectionsView::showFirstEntry() {
    if (entries_->rowCount() == 0) {
        firstShown_.reset();
        return;
    }
    if (firstShown_ != entries_->entry(0).id) {
        // Recorded even while paused, so resuming does not scroll by itself; the next new first
        // entry does.
        firstShown_ = entries_->entry(0).id;
        // While Discovery is paused the list stays where the user looks.
        if (!model_.isDiscoveryPaused()) list_->scrollToTop();
    }
}

// Adjusts the toolbar's spacing to its width and turns clicks on the painted row buttons into
// actions. The event is passed on afterwards, so the list still handles selection.
bool ConnectionsView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == toolbar_ && event->type() == QEvent::Resize) {
        tools_->setSpacing(connectionsToolbarSpacing(toolbar_->width()));
    }
    if (watched == list_->viewport() && event->type() == QEvent::MouseButtonRelease) {
        const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
        const QModelIndex index = list_->indexAt(at);
        const bool withAddRule = index.isValid() && entries_->presentation(index.row()).showsAddRule;
        // The info button accepts clicks up to 4 pixels outside its rectangle. It is tested first,
        // so where that margin reaches Add Rule the info button wins. Whether the row really
        // offers either action is left to openDetails and addRule.
        if (index.isValid() && ConnectionRowDelegate::infoRect(list_->visualRect(index), withAddRule).adjusted(-4, -4, 4, 4).contains(at)) {
            openDetails(index.row());
        } else if (index.isValid() && ConnectionRowDelegate::addRuleRect(list_->visualRect(index)).contains(at)) {
            addRule(index.row());
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Asks for a rule for the row's app and returns true once the request is passed on. A row that is
// gone or offers no Add Rule returns false and does nothing.
bool ConnectionsView::addRule(int row) {
    if (row < 0 || row >= entries_->rowCount() || !entries_->presentation(row).showsAddRule) return false;
    const ConnectionDisplayEntry& shown = entries_->entry(row);
    adding_.addRule(this, shown.log.bundleID, shown.log.appPath);
    return true;
}

// Finds the rule for the details view. A failed read counts as no rule, so the details still open;
// the failure is logged under the rule's ID only when the limiter lets that ID through.
std::optional<ConnectionMatchedRule> ConnectionsView::matchedRule(const UUID& id) {
    try {
        return rules_.rule(id);
    } catch (const std::exception& error) {
        const std::string key = id.uuidString();
        if (fetchFailures_.shouldLog(key)) {
            AppLog::data().errorEvent("connection-row-fetch-rule-failed", "ruleID=" + key + ", error=" + error.what());
        }
        return std::nullopt;
    }
}

QString ConnectionsView::shownState() const {
    if (stack_->currentIndex() == 0) return QStringLiteral("list");
    // This is the opposite of the "filtered" test in entriesChanged: without terms or without
    // connections the page is empty, otherwise the filters left nothing. Change the two together,
    // or the reported state and the shown text part ways.
    return model_.filters().terms.empty() || model_.connections().empty() ? QStringLiteral("empty") : QStringLiteral("noMatches");
}

// Opens the popover for a row and returns its view, or null when the row is gone or has no info.
// The view belongs to the popover, so the pointer is good only until the next call or the end of
// the page.
ConnectionDetailsView* ConnectionsView::openDetails(int row) {
    if (row < 0 || row >= entries_->rowCount() || !entries_->presentation(row).showsInfo) return nullptr;
    const ConnectionDisplayEntry& shown = entries_->entry(row);
    const ConnectionDetails details(shown.log, shown.mergedCount);
    std::optional<ConnectionMatchedRule> rule;
    // Only a connection decided by a rule with a known ID needs the catalog; for the others the
    // view gets no rule.
    if (details.decider && details.decider->kind == ConnectionDetails::Decider::Case::rule && details.decider->ruleID) {
        rule = matchedRule(*details.decider->ruleID);
    }
    // Closing a popup only hides it, so the one before is deleted here and at most one exists at a
    // time.
    delete popover_;
    popover_ = new QFrame(this, Qt::Popup);
    popover_->setObjectName("connections-details-popover");
    auto* layout = new QVBoxLayout(popover_);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new ConnectionDetailsView(details, rule, popover_);
    layout->addWidget(view);
    const QRect rect = list_->visualRect(entries_->index(row));
    // A popup is a window of its own and is placed in screen coordinates, hence the mapping from
    // the viewport.
    const QPoint anchor =
        list_->viewport()->mapToGlobal(ConnectionRowDelegate::infoRect(rect, entries_->presentation(row).showsAddRule).bottomRight());
    // The width is needed to line up the right edges, so the popover takes its size before it
    // moves: with the anchor at x 900 and a width of 320 it starts at 580.
    popover_->adjustSize();
    popover_->move(anchor - QPoint(popover_->width(), 0));
    popover_->show();
    return view;
}

} // namespace muvelo

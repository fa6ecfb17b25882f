/*
 * Builds the dialog that adds or edits one rule and keeps it in step with a RuleFormModel, which
 * holds the state. The widgets are made once, mostly without texts; a user's edit goes to a setter
 * or action of the model, and the model's changed signal leads back to render(), which rewrites
 * texts, visibility and checked states from it. The configuration rows are the exception: they
 * need the loaded model, so the constructor makes them after loadInitialState(). The sheet's
 * height follows from its content, measured at the end of a render and again when the content's
 * layout changes.
 */
#include "app/rules/RuleFormView.h"

#include "app/rules/RuleAdvancedOptions.h"
#include "app/rules/AppTypeLabels.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/Alert.h"
#include "app/uikit/DeclaredLayout.h"
#include "app/uikit/FocusChain.h"
#include "app/uikit/FormTextField.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/PlainAlertText.h"
#include "app/uikit/SheetFrame.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QEvent>
#include <QFileDialog>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace muvelo {

namespace {

// Looks the key up at the moment of the call, so a text follows a change of language only if a
// render method sets it again.
QString rfText(const char* key) { return AppLanguage::localizedForCurrentChoice(key); }

// The padding of a row inside the sheet's cards.
constexpr QMargins rfCardRow(12, 10, 12, 10);

// A chooser of one file or one folder: Open on a selected folder chooses it (a double click still
// opens it), as an app's install folder or a Flatpak's files can be the rule's target.
class RuleTargetChooser final : public QFileDialog {
public:
    explicit RuleTargetChooser(QWidget* parent) : QFileDialog(parent) {
        // Qt's own dialog is needed for the accept() below to decide what Open does. With
        // DontResolveSymlinks a chosen link comes back as the link's own path, not its target's.
        setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::DontResolveSymlinks);
        setFileMode(QFileDialog::ExistingFile);
        setDirectory(QDir::homePath());
    }

    // In ExistingFile mode the base class answers Open on a folder by entering it, so a single
    // selected folder is caught first. Files, and anything else, take the base path with its
    // checks.
    void accept() override {
        const QStringList chosen = selectedFiles();
        if (chosen.size() == 1 && QFileInfo(chosen.front()).isDir()) {
            // QDialog::accept() merely closes the dialog; the signal that QFileDialog::accept()
            // would send has to be emitted by hand, or the form would never hear of the folder.
            emit fileSelected(chosen.front());
            QDialog::accept();
            return;
        }
        QFileDialog::accept();
    }
};

} // namespace

// The order matters: the widgets exist before the signals are connected, and the signals are
// connected before the model loads, so whatever loading emits finds something to update. The
// closing render() draws the loaded state whether or not a signal came.
RuleFormView::RuleFormView(std::unique_ptr<RuleFormModel> model, QWidget* parent) : QDialog(parent), model_(std::move(model)) {
    setObjectName("RuleFormView");
    setFixedWidth(520);
    build();
    connect(model_.get(), &RuleFormModel::changed, this, &RuleFormView::render);
    // The path field is rewritten on this signal and not by render(), so ordinary renders leave
    // the user's typing alone. The comparison avoids a setText() that would move the cursor to the
    // end for an unchanged text.
    connect(model_.get(), &RuleFormModel::pathTextReplaced, this, [this] {
        if (path_->text().toStdString() != model_->appPath()) path_->setText(QString::fromStdString(model_->appPath()));
    });
    connect(model_.get(), &RuleFormModel::errorRaised, this, &RuleFormView::showError);
    connect(model_.get(), &RuleFormModel::closeRequested, this, &QDialog::accept);
    connect(model_.get(), &RuleFormModel::killSwitchSheetRequested, this, [this](const std::optional<QString>& failure) {
        RuleKillSwitchFilter* filter = model_->environment().killSwitchFilter;
        if (!filter) return;
        // The sheet may report back after this form is gone; the QPointer is null by then and the
        // report is dropped.
        filter->openInstallSheet(this, failure, [form = QPointer<RuleFormView>(this)] {
            if (form) form->model().killSwitchInstalled();
        });
    });
    model_->loadInitialState();
    // Needs the loaded configurations, and has to come before the tab order is set, since newly
    // made widgets join the end of the focus chain.
    buildConfigurations();
    orderTabsAsLaidOut(*this);
    // Seeds the fields from the loaded rule. For the path this is the one write besides
    // pathTextReplaced. setText() does not emit textEdited, so neither path nor alias is sent back
    // to the model.
    path_->setText(QString::fromStdString(model_->appPath()));
    alias_->setText(QString::fromStdString(model_->customName()));
    advancedOptions_->hosts()->setText(QString::fromStdString(model_->targetHosts()));
    advancedOptions_->ports()->setText(QString::fromStdString(model_->targetPorts()));
    render();
}

// Defined here, where RuleAdvancedOptions is a complete type, as the unique_ptr that owns it needs
// for deletion.
RuleFormView::~RuleFormView() = default;

// The button's id in the group is the mode's integer value. The cast holds because
// buildActionCard() adds nothing but QPushButtons; a mode without a button would give null.
QPushButton* RuleFormView::actionButton(ProxyMode mode) const { return static_cast<QPushButton*>(actions_->button(static_cast<int>(mode))); }
QFrame* RuleFormView::advancedBox() const { return advancedOptions_->box(); }
QToolButton* RuleFormView::advancedHeader() const { return advancedOptions_->header(); }
LinesEditor* RuleFormView::hostsField() const { return advancedOptions_->hosts(); }
LinesEditor* RuleFormView::portsField() const { return advancedOptions_->ports(); }
QLabel* RuleFormView::advancedOptionsDot() const { return advancedOptions_->filterDot(); }


// Runs once, before the model is loaded, so nothing here may depend on the rule. The helpers add
// to the same column, and the order of their calls is the order of the cards from top to bottom.
void RuleFormView::build() {
    title_ = new QLabel(this);
    QFont titleFont = title_->font();
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    SheetFrame frame(*this, {title_, ui::stretch()}, SheetFrame::sunkenDivider);
    const ui::ScrollColumn scroll = ui::scrollColumn(this, {QMargins(20, 20, 20, 20), 10});
    scroll_ = scroll.area;
    content_ = scroll.body;
    // Lets eventFilter() see the LayoutRequest that follows when rows inside appear, vanish or
    // wrap, so the sheet is measured again without a full render.
    content_->installEventFilter(this);
    scroll_->setWidget(content_);
    frame.content(scroll_);
    buildTarget(*scroll.column);
    buildPath(*scroll.column);
    buildActionCard(*scroll.column);
    advancedOptions_ = std::make_unique<RuleAdvancedOptions>(*model_, *content_, *scroll.column, *this, rfCardRow);
    buildConfigurationsAndChildren(*scroll.column);
    scroll.column->addStretch(1);

    frame.buttons({cancel_ = new QPushButton(this), ui::stretch(), conflict_ = ruleform::caption(this, true), scanning_ = ruleform::caption(this, false),
                   save_ = new QPushButton(this)});
    // Push buttons in a dialog are auto-default, so a focused one would take Return over. Cancel
    // gives that up and Save stays the default button.
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    save_->setDefault(true);
    connect(save_, &QPushButton::clicked, this, [this] { model_->save(); });
}

// The target group: the drop zone or the chosen program's card, and the banner of a versioned path.
void RuleFormView::buildTarget(QVBoxLayout& stack) {
    // A dropped path goes through the same model call as one picked in chooseFile(), so both are
    // resolved alike.
    dropZone_ = new RuleDropZone(content_);
    connect(dropZone_, &RuleDropZone::pathDropped, this, [this](const QString& path) { model_->resolveChosenPath(path.toStdString()); });

    card_ = new QFrame(content_);
    card_->setObjectName("targetCard");
    // The selector names this one frame; a bare background rule would also be inherited by the
    // labels inside it.
    card_->setStyleSheet("#targetCard { background: rgba(128,128,128,0.12); border-radius: 8px; }");
    ui::columnOn(card_, {
        ui::row({cardIcon_ = new QLabel(card_),
                 ui::grow(ui::column({cardName_ = new QLabel(card_), cardIdentifier_ = ruleform::caption(card_, false),
                                      ui::aligned(cardBadge_ = ruleform::caption(card_, false), Qt::AlignLeft)},
                                     {.spacing = 2})),
                 ui::aligned(clear_ = new QToolButton(card_), Qt::AlignTop)},
                {.spacing = 12}),
        ui::row({aliasLabel_ = new QLabel(card_), ui::grow(alias_ = new QLineEdit(card_))}, {.spacing = 8}),
    }, {QMargins(16, 16, 16, 16), 12});
    cardIcon_->setFixedSize(48, 48);
    cardIcon_->setAlignment(Qt::AlignCenter);
    // The name comes from the chosen program, so it is shown literally; automatic detection could
    // take markup in it for rich text.
    cardName_->setTextFormat(Qt::PlainText);
    cardName_->setFont(headline(*cardName_));
    clear_->setAutoRaise(true);
    clear_->setIcon(QIcon(symbolPixmap("xmark.circle.fill", palette().color(QPalette::PlaceholderText), 16)));
    setAccessibleTexts(*clear_, {}, "Clears the chosen program.");
    connect(clear_, &QToolButton::clicked, this, [this] { model_->clearTarget(); });
    aliasLabel_->setFixedWidth(36);
    aliasLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    alias_->setMaxLength(256);
    // textEdited fires for the user's typing and not for setText(), so renderTarget() can write
    // the field without calling the model again.
    connect(alias_, &QLineEdit::textEdited, this, [this](const QString& t) { model_->setCustomName(t.toStdString()); });

    banner_ = new QFrame(content_);
    banner_->setObjectName("versionBanner");
    banner_->setStyleSheet("#versionBanner { background: rgba(128,128,128,0.06); border: 1px solid rgba(128,128,128,0.25); border-radius: 8px; }");
    bannerText_ = new QLabel(banner_);
    bannerText_->setWordWrap(true);
    // Rich text is needed for the coloured version inside the sentence, which is why
    // renderTarget() escapes the part that comes from the path.
    bannerText_->setTextFormat(Qt::RichText);
    bannerSuggestion_ = new QWidget(banner_);
    ui::rowOn(bannerSuggestion_, {bannerUseInstead_ = ruleform::caption(bannerSuggestion_, false), ui::grow(bannerPath_ = new QLabel(bannerSuggestion_)),
                                  bannerButton_ = new QPushButton(bannerSuggestion_)},
              {ui::flush, 8});
    bannerPath_->setTextFormat(Qt::PlainText);
    bannerPath_->setFont(QFont("monospace"));
    connect(bannerButton_, &QPushButton::clicked, this, [this] { model_->useSuggestedPath(); });
    ui::columnOn(banner_, {bannerText_, bannerSuggestion_}, {QMargins(10, 10, 10, 10), 8});

    entryBanner_ = new QFrame(content_);
    entryBanner_->setObjectName("entryBanner");
    entryBanner_->setStyleSheet("#entryBanner { background: rgba(255,149,0,0.08); border: 1px solid rgba(255,149,0,0.45); border-radius: 8px; }");
    entryText_ = new QLabel(entryBanner_);
    entryText_->setWordWrap(true);
    entryText_->setTextFormat(Qt::PlainText);
    entryInstead_ = new QWidget(entryBanner_);
    ui::rowOn(entryInstead_, {ui::grow(entryPath_ = new QLabel(entryInstead_)), entryButton_ = new QPushButton(entryInstead_)}, {ui::flush, 8});
    entryPath_->setTextFormat(Qt::PlainText);
    entryPath_->setFont(QFont("monospace"));
    // A long path must not push the fixed-width sheet wider, so the label's own width is ignored
    // and it takes what the row leaves. The tooltip set in renderEntryBanner() holds the whole
    // path.
    entryPath_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    entryButton_->setAutoDefault(false);
    connect(entryButton_, &QPushButton::clicked, this, [this] { model_->useEntryAlternative(); });
    ui::columnOn(entryBanner_, {entryText_, entryInstead_}, {QMargins(10, 10, 10, 10), 8});
    ui::append(stack, {dropZone_, card_, banner_, entryBanner_});
}

// The path row (a field while adding, the stored path while editing) and its hint.
void RuleFormView::buildPath(QVBoxLayout& stack) {
    QWidget* in = content_;
    // The row holds the widgets of both modes side by side, and renderPath() shows the ones that
    // apply: field and chooser or status while adding, stored path and reveal button while
    // editing.
    stack.addLayout(ui::column({
        ui::row({pathLabel_ = new QLabel(in), ui::grow(path_ = new QLineEdit(in)), ui::grow(storedPath_ = new QLabel(in)),
                 reveal_ = new QToolButton(in), selectFile_ = new QToolButton(in), pathStatus_ = new QLabel(in)},
                {.spacing = 8}),
        hint_ = ruleform::caption(in),
    }, {QMargins(0, 18, 0, 0), 4}));
    pathLabel_->setFixedWidth(36);
    pathLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    path_->setObjectName("pathField");
    path_->setMaxLength(4096);
    path_->setFont(QFont("monospace"));
    path_->setPlaceholderText("/usr/bin/example");
    // Return has to be caught before the dialog sees it; eventFilter() turns it into submitPath().
    path_->installEventFilter(this);
    connect(path_, &QLineEdit::textEdited, this, [this](const QString& t) { model_->setPathText(t.toStdString()); });
    storedPath_->setTextFormat(Qt::PlainText);
    storedPath_->setFont(QFont("monospace"));
    storedPath_->setStyleSheet("background: palette(base); border-radius: 6px; padding: 4px 6px;");
    reveal_->setIcon(symbolIcon("folder.badge.gearshape"));
    setAccessibleTexts(*reveal_, "Show in File Manager");
    connect(reveal_, &QToolButton::clicked, this, [this] { reveal(model_->appPath()); });
    selectFile_->setIcon(symbolIcon("folder"));
    setAccessibleTexts(*selectFile_, "Select file");
    connect(selectFile_, &QToolButton::clicked, this, &RuleFormView::chooseFile);
    pathStatus_->setFixedSize(28, 28);
    pathStatus_->setAlignment(Qt::AlignCenter);
    // The indent puts the hint under the field's left edge: 36 for the label's fixed width plus 8
    // for the row's spacing makes 44.
    hint_->setContentsMargins(44, 0, 0, 0);
}

// The action card: the action's segments, the direct note, the proxy picker, the spawned processes'
// switch and the kill switch.
void RuleFormView::buildActionCard(QVBoxLayout& stack) {
    QFrame* card = ruleform::roundedCard(content_, "actionCard");
    actionLabel_ = new QLabel(card);
    // Holds the three segments as one exclusive choice, with the ProxyMode value as the id. That
    // id is what actionButton() looks up and what the click handler casts back to a mode.
    actions_ = new QButtonGroup(this);
    actions_->setExclusive(true);
    const std::pair<ProxyMode, const char*> modes[] = {
        {ProxyMode::direct, "arrow.right"}, {ProxyMode::proxy, "arrow.triangle.branch"}, {ProxyMode::block, "xmark.circle"}};
    QHBoxLayout* segments = ui::row({}, {.spacing = 0});
    for (const auto& [mode, symbol] : modes) {
        auto* button = new QPushButton(card);
        button->setCheckable(true);
        button->setAutoDefault(false);
        button->setIcon(symbolIcon(symbol));
        actions_->addButton(button, static_cast<int>(mode));
        segments->addWidget(button);
    }
    // idClicked comes from a click, not from setChecked(), so drawing the current mode in
    // renderAction() does not set it again.
    connect(actions_, &QButtonGroup::idClicked, this, [this](int id) { model_->setProxyMode(static_cast<ProxyMode>(id)); });
    directNote_ = ruleform::caption(card);
    directNote_->setContentsMargins(12, 0, 12, 8);
    proxyRow_ = new QWidget(card);
    ui::columnOn(proxyRow_, {SheetFrame::sunkenDivider(proxyRow_),
                             ui::row({proxyLabel_ = new QLabel(proxyRow_), ui::stretch(), proxyPicker_ = new QComboBox(proxyRow_),
                                      noProxies_ = new QLabel(proxyRow_)},
                                     {rfCardRow})},
                 {ui::flush, 0});
    noProxies_->setStyleSheet("color: #dc3545;");
    // activated reports the user's own choice; the clearing and refilling of the list in
    // renderAction() does not trigger it, so a render cannot wipe the selected proxy. The first
    // entry carries an empty id, and choosing it clears the selection.
    connect(proxyPicker_, &QComboBox::activated, this, [this](int index) {
        const QString id = proxyPicker_->itemData(index).toString();
        model_->setSelectedProxyID(id.isEmpty() ? std::nullopt : UUID::fromString(id.toStdString()));
    });
    spawnedRow_ = new QWidget(card);
    ui::columnOn(spawnedRow_, {SheetFrame::sunkenDivider(spawnedRow_), spawned_ = new QCheckBox(spawnedRow_)}, {ui::flush});
    spawned_->setContentsMargins(12, 10, 12, 10);
    // clicked is used rather than toggled, which would also fire when renderAction() sets the box
    // from the model.
    connect(spawned_, &QCheckBox::clicked, this, [this](bool on) { model_->setSpawnedProcessesInherit(on); });
    QVBoxLayout* rows = ui::columnOn(card, {ui::row({actionLabel_, ui::stretch(), segments}, {rfCardRow}), directNote_, proxyRow_, spawnedRow_,
                                            SheetFrame::sunkenDivider(card)},
                                     {ui::flush, 0});
    buildKillSwitchRows(card, *rows);
    stack.addWidget(card);
}

void RuleFormView::buildKillSwitchRows(QFrame* card, QVBoxLayout& rows) {
    killSwitchLabel_ = new QLabel(card);
    killSwitch_ = new QCheckBox(card);
    killSwitchHelp_ = HelpGlyph::explaining(
        "Once enabled, this app is blocked from accessing the network when the Muvelo proxy is not running or the proxy "
        "server connection fails. Kill Switch is enforced by the system content filter and remains active after you quit "
        "Muvelo or restart this computer. Connections to loopback addresses (127.0.0.1, ::1) are not subject to Kill Switch.",
        card);
    rows.addLayout(ui::row({killSwitchLabel_, ui::space(6), killSwitchHelp_, ui::stretch(), killSwitch_}, {rfCardRow}));
    // The glyph is made after the switch but stands to its left, so its place in the tab order is
    // moved to match.
    placeBeforeInTabOrder(*killSwitchHelp_, *killSwitch_);
    connect(killSwitch_, &QCheckBox::clicked, this, [this](bool on) { model_->setKillSwitch(on); });
    // Under a switch that reads on while the content filter is missing or off: the kill switch's own
    // warning (made by the filter's side, as the rule list's mark is), inset as the card's rows.
    killSwitchWarning_ = new QWidget(card);
    killSwitchWarning_->setObjectName("killSwitchWarning");
    // Starts as an empty column. showKillSwitchShortfall() later puts the warning into this
    // layout, so the layout has to exist even while there is nothing to show.
    ui::columnOn(killSwitchWarning_, {}, {QMargins(12, 0, 12, 8), 0});
    rows.addWidget(killSwitchWarning_);
}

namespace {

// A vertical scroll box as high as what it holds, up to a bound: it follows its content as rows come
// and go, and scrolls once they need more.
class BoundedScrollArea final : public QScrollArea {
public:
    BoundedScrollArea(int bound, QWidget* parent) : QScrollArea(parent), bound_(bound) {
        // With a fixed vertical policy the height is exactly what sizeHint() gives, so the
        // surrounding column neither stretches nor squeezes the box.
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    // The height is the content's plus the frame's top and bottom edge, cut at the bound. With a
    // bound of 200 and no frame, rows of 90 in total give 90, while rows of 500 give 200 and
    // scroll. Without a widget it is 0.
    QSize sizeHint() const override {
        const QSize shown = QScrollArea::sizeHint();
        const int wanted = widget() != nullptr ? widget()->sizeHint().height() + 2 * frameWidth() : 0;
        return {shown.width(), std::min(wanted, bound_)};
    }
    QSize minimumSizeHint() const override { return {QScrollArea::minimumSizeHint().width(), sizeHint().height()}; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The hint depends on the inner widget, so a change in there has to be announced to the
        // outer layout, which would otherwise keep the old height. The base call still follows, as
        // QScrollArea does its own resizing on the same event.
        if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
        return QScrollArea::eventFilter(watched, event);
    }

private:
    int bound_;
};

} // namespace

// The configurations card (its rows are made once the configurations are read) and the child components.
void RuleFormView::buildConfigurationsAndChildren(QVBoxLayout& stack) {
    configurationCard_ = ruleform::roundedCard(content_, "configurationCard");
    ui::columnOn(configurationCard_, {configurationHeader_ = new QLabel(configurationCard_), SheetFrame::sunkenDivider(configurationCard_)},
                 {QMargins(0, 0, 0, 4), 0});
    configurationHeader_->setContentsMargins(12, 10, 12, 10);

    children_ = new QFrame(content_);
    auto* header = new QWidget(children_);
    auto* progress = new QProgressBar(header);
    // An empty range makes the bar a busy indicator, since the scan's progress is not measured
    // here.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(16, 8);
    progress->setAccessibleName(rfText("Scanning\u2026"));
    childrenProgress_ = progress;
    childrenHeader_ = new QLabel(header);
    childrenHeader_->setFont(headline(*childrenHeader_));
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(10, 0, 0, 0);
    headerRow->setSpacing(6);
    headerRow->addWidget(childrenProgress_, 0, Qt::AlignVCenter);
    headerRow->addWidget(childrenHeader_, 0, Qt::AlignVCenter);
    headerRow->addStretch(1);
    // The rows scroll inside a box of at most 200 points; the box never grows past it.
    childrenScroll_ = new BoundedScrollArea(maximumChildListHeight, children_);
    childrenScroll_->setObjectName("childListScroll");
    childrenScroll_->setFrameShape(QFrame::NoFrame);
    // The list is fitted to the width of the box, which goes with switching the horizontal bar
    // off: rows adapt to the width and scroll vertically.
    childrenScroll_->setWidgetResizable(true);
    childrenScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    childrenScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    childrenScroll_->setStyleSheet(QStringLiteral("#childListScroll { background: transparent; }"));
    childrenScroll_->viewport()->setAutoFillBackground(false);
    QFrame* listBox = ruleform::roundedCard(childrenScroll_, "childList");
    // This layout belongs to listBox, so its parentWidget() is listBox; renderChildren() uses that
    // as the parent of new rows.
    childrenList_ = ui::columnOn(listBox, {}, {ui::flush, 0});
    childrenScroll_->setWidget(listBox);
    listBox->installEventFilter(childrenScroll_);
    ui::columnOn(children_, {header, childrenScroll_}, {ui::flush, 8});
    ui::append(stack, {configurationCard_, children_});
}

QFont RuleFormView::headline(const QLabel& label) {
    // Works on a copy of the label's font and changes the weight alone, so family and size stay as
    // the label had them.
    QFont font = label.font();
    font.setWeight(QFont::DemiBold);
    return font;
}

namespace {

// A configuration's row: a press anywhere on it, between its parts too, ticks or unticks it.
class RuleConfigurationRow final : public QWidget {
public:
    // The check box in the row handles its own clicks and reports them itself; this callback
    // serves presses on the labels and gaps, so one click toggles once.
    RuleConfigurationRow(std::function<void()> toggle, QWidget* parent) : QWidget(parent), toggle_(std::move(toggle)) {}

protected:
    // A left press is kept so that its release arrives here as well; other buttons are passed up
    // to the parent.
    void mousePressEvent(QMouseEvent* event) override { event->setAccepted(event->button() == Qt::LeftButton); }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // The toggle waits for the release and needs it inside the row, so a press can be taken
        // back by dragging away, as with a button.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && toggle_) toggle_();
    }

private:
    std::function<void()> toggle_;
};

} // namespace

// To be called once, after the model has loaded: it appends and never clears. Boxes, rows and tags
// are stored in the order of model_->configurations(), and renderConfigurations() pairs them with
// the model by index.
void RuleFormView::buildConfigurations() {
    auto* layout = static_cast<QVBoxLayout*>(configurationCard_->layout());
    for (const AppConfiguration& configuration : model_->configurations()) {
        // The handlers capture the id by value rather than the loop's reference, so they do not
        // depend on where the model keeps the configuration.
        const UUID id = configuration.id();
        auto* row = new RuleConfigurationRow([this, id] { model_->toggleConfiguration(id); }, configurationCard_);
        row->setObjectName("configurationRow");
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(12, 6, 12, 6);
        line->setSpacing(10);
        // The box is the row's control for the keyboard and screen readers, named by its configuration.
        auto* box = new QCheckBox(row);
        box->setAccessibleName(QString::fromStdString(configuration.name()));
        // The new state of the box is ignored and the model toggles by id; the next render sets
        // the box to what the model holds.
        connect(box, &QCheckBox::clicked, this, [this, id](bool) { model_->toggleConfiguration(id); });
        line->addWidget(box);
        // Whether a configuration is active is read here, when the row is made. Later renders
        // update the tag's text but neither this tint nor the tag's visibility.
        const QColor tint = configuration.isActive() ? style::accent(palette()) : style::secondaryText(palette());
        line->addWidget(symbolLabel(configuration.icon(), tint, 12, row));
        auto* name = new QLabel(QString::fromStdString(configuration.name()), row);
        name->setTextFormat(Qt::PlainText);
        line->addWidget(name);
        auto* tag = new QLabel(row);
        tag->setStyleSheet("color: #34a853; background: rgba(52,168,83,0.15); border-radius: 6px; padding: 1px 6px;");
        tag->setVisible(configuration.isActive());
        line->addWidget(tag);
        line->addStretch(1);
        layout->addWidget(row);
        configurationBoxes_.push_back(box);
        configurationRows_.push_back(row);
        activeTags_.push_back(tag);
    }
}

// Redraws the whole form from the model and can be called at any time after construction. A call
// that arrives while one is running returns at once and is not queued, which stops a signal or
// event raised by the drawing from recursing.
void RuleFormView::render() {
    if (rendering_) return;
    rendering_ = true;
    setWindowTitle(rfText(model_->isAddMode() ? "Add Rule" : "Edit Rule"));
    title_->setText(windowTitle());
    renderTarget();
    renderEntryBanner();
    renderPath();
    renderAction();
    advancedOptions_->render();
    renderConfigurations();
    renderChildren();
    renderFooter();
    rendering_ = false;
    // Comes last because the content's size hint depends on which widgets the steps above have
    // shown and how their texts wrap.
    fitHeight();
}

// An empty bundleID() means that no target is chosen yet: the drop zone is shown then, and the
// card takes its place once there is one.
void RuleFormView::renderTarget() {
    RuleFormModel& m = *model_;
    const bool add = m.isAddMode();
    const bool hasTarget = !m.bundleID().empty();
    dropZone_->setVisible(!hasTarget);
    dropZone_->label()->setText(rfText("Drop an app, tool, script, folder, or symlink here"));
    card_->setVisible(hasTarget);
    if (hasTarget) {
        if (!m.appIcon().isNull()) {
            cardIcon_->setPixmap(m.appIcon().pixmap(48, 48));
        } else {
            // Without an icon of its own the program gets its type's symbol, drawn at 24 and
            // centred in the 48 by 48 label.
            cardIcon_->setPixmap(symbolPixmap(AppTypeLabels::symbolName(m.appType()), palette().color(QPalette::PlaceholderText), 24));
        }
        cardName_->setText(QString::fromStdString(m.appName()));
        cardIdentifier_->setText(QString::fromStdString(m.shownIdentifier()));
        const auto runtime = m.scriptRuntimeLabel();
        const QColor badge = ruleform::namedColor(m.targetBadgeColor(), palette());
        // A script's runtime, when there is one, takes precedence over the general name of the
        // type.
        cardBadge_->setText(runtime ? QString::fromStdString(*runtime) : AppTypeLabels::displayName(m.appType(), AppLanguage::currentChoice()));
        // Text and background share one colour, the background at 12 percent. A badge colour of
        // 52, 168, 83 gives the text #34a853 on rgba(52,168,83,0.12).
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
    // Written only when it differs, so a render set off by the user's own typing does not move the
    // cursor to the end of the field.
    if (alias_->text().toStdString() != m.customName()) alias_->setText(QString::fromStdString(m.customName()));

    const auto& suggestion = m.versionSuggestion();
    banner_->setVisible(add && suggestion.has_value());
    if (suggestion) {
        // The segment is part of a file path and may hold characters such as an ampersand or angle
        // bracket; escaping keeps them as text inside the markup around it.
        bannerText_->setText(rfText("Version %1 is part of this path, so the rule stops matching after an upgrade.")
                                 .arg(QString("<b style=\"color:#f58220\">%1</b>").arg(QString::fromStdString(suggestion->versionSegment).toHtmlEscaped())));
        // A suggestion may come without a replacement; then the warning stands alone, without a
        // path or a button.
        bannerSuggestion_->setVisible(suggestion->replacement.has_value());
        if (suggestion->replacement) {
            // The kind changes the button's title and nothing else here: both kinds are applied
            // through useSuggestedPath().
            const bool stable = suggestion->replacement->kind == VersionedPathReplacement::Kind::stablePath;
            bannerUseInstead_->setText(rfText("Use instead:"));
            bannerPath_->setText(QString::fromStdString(suggestion->replacement->path));
            bannerButton_->setText(rfText(stable ? "Use This Path" : "Use Directory"));
        }
    }
}

void RuleFormView::renderEntryBanner() {
    RuleFormModel& m = *model_;
    const std::optional<DesktopEntryReach> reach = m.entryReach();
    // The banner is for a desktop entry that does not name its program. With no entry, or one that
    // does, it is hidden and its old texts can stay as they are.
    const bool shown = reach && !reach->namesItsProgram();
    entryBanner_->setVisible(shown);
    if (!shown) return;
    const AppLanguage::Case language = AppLanguage::currentChoice();
    entryText_->setText(reach->explanation(language));
    // Only a new rule's target can be pointed elsewhere.
    const bool offered = m.isAddMode() && reach->alternative.has_value();
    entryInstead_->setVisible(offered);
    if (!offered) return;
    const QString path = QString::fromStdString(*reach->alternative);
    entryPath_->setText(path);
    entryPath_->setToolTip(path);
    entryButton_->setText(reach->alternativeTitle(language));
}

void RuleFormView::renderPath() {
    RuleFormModel& m = *model_;
    const bool add = m.isAddMode();
    pathLabel_->setText(rfText("Path"));
    path_->setVisible(add);
    path_->setAccessibleName(rfText("Path"));
    storedPath_->setVisible(!add);
    storedPath_->setText(m.appPath().empty() ? rfText("N/A") : QString::fromStdString(m.appPath()));
    reveal_->setVisible(!add);
    // Without a stored path the row reads N/A and there is no folder to open.
    reveal_->setEnabled(!m.appPath().empty());
    reveal_->setToolTip(rfText("Show in File Manager"));
    const auto status = m.pathStatus();
    // The chooser button and the status mark take turns in the row: the button while the status is
    // idle, the mark in the three other states.
    selectFile_->setVisible(add && status == RuleFormModel::PathStatus::idle);
    selectFile_->setToolTip(rfText("Select file"));
    pathStatus_->setVisible(add && status != RuleFormModel::PathStatus::idle);
    // A QLabel holds either a text or a pixmap and setting one drops the other, so each state
    // replaces the last one's mark. Idle changes nothing, as the label is hidden then.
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
        // The reason stands in the hint below, so a tooltip left from an earlier state is cleared.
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
        // Takes back the red of an invalid path once the status has moved on; the style would
        // otherwise stay on the label.
        hint_->setStyleSheet({});
    }
}

void RuleFormView::renderAction() {
    RuleFormModel& m = *model_;
    actionLabel_->setText(rfText("Action"));
    const std::pair<ProxyMode, const char*> modeNames[] = {{ProxyMode::direct, "Direct"}, {ProxyMode::proxy, "Proxy"}, {ProxyMode::block, "Block"}};
    for (const auto& [mode, name] : modeNames) {
        actionButton(mode)->setText(rfText(name));
        // In an exclusive group, unchecking the checked button has no effect; it goes off when the
        // button of the new mode is checked. The order of this loop therefore does not matter.
        actionButton(mode)->setChecked(m.proxyMode() == mode);
    }
    directNote_->setText(rfText("Traffic fully bypasses Muvelo \u2014 no logs or statistics."));
    directNote_->setVisible(m.proxyMode() == ProxyMode::direct);
    proxyRow_->setVisible(m.proxyMode() == ProxyMode::proxy);
    proxyLabel_->setText(rfText("Proxy Server"));
    noProxies_->setText(rfText("No proxies configured"));
    noProxies_->setVisible(m.proxies().empty());
    proxyPicker_->setVisible(!m.proxies().empty());
    // Refilled at each render, as the proxies and the language may have changed. The entry without
    // a proxy always takes index 0.
    proxyPicker_->clear();
    proxyPicker_->addItem(rfText("Select Proxy\u2026"), QString());
    for (const auto& section : m.proxySections()) {
        // Separators take up an index of their own. Sections A, B and then C give 0 for the
        // prompt, 1 a separator, 2 and 3 for A and B, 4 a separator and 5 for C, so a proxy has to
        // be found by its id and not by counting.
        proxyPicker_->insertSeparator(proxyPicker_->count());
        for (const auto& entry : section) proxyPicker_->addItem(QString::fromStdString(entry.name), QString::fromStdString(entry.id.uuidString()));
    }
    const int chosen = m.selectedProxyID() ? proxyPicker_->findData(QString::fromStdString(m.selectedProxyID()->uuidString())) : 0;
    // findData() gives -1 for a selected proxy that is not in the list; the picker then falls back
    // to the prompt, while the model's selection is left as it is.
    proxyPicker_->setCurrentIndex(chosen < 0 ? 0 : chosen);
    spawnedRow_->setVisible(m.offersSpawnedProcessesSwitch());
    spawned_->setText(rfText("Apply to spawned processes"));
    spawned_->setChecked(m.spawnedProcessesInherit());
    killSwitchLabel_->setText(rfText("Kill Switch"));
    killSwitchLabel_->setEnabled(m.proxyMode() != ProxyMode::direct);
    killSwitch_->setChecked(m.killSwitchIsOn());
    // In direct mode the switch cannot be changed but still shows the model's value.
    killSwitch_->setEnabled(m.proxyMode() != ProxyMode::direct);
    killSwitch_->setAccessibleName(rfText("Kill Switch"));
    showKillSwitchShortfall(m.killSwitchShortfall());
}

// Called at each render, but the warning is replaced only when the cause differs from the one
// shown. Rebuilding it each time would take the focus from its button and add needless work.
void RuleFormView::showKillSwitchShortfall(std::optional<RuleKillSwitchShortfall> shortfall) {
    // The warning is made for one cause; it follows the language itself.
    if (shortfall != shownShortfall_) {
        shownShortfall_ = shortfall;
        if (shortfallWarning_) {
            // Hidden at once but deleted later: the change may have been set off by the warning's
            // own button, which must outlive its click handler.
            shortfallWarning_->hide();
            shortfallWarning_->deleteLater();
            shortfallWarning_ = nullptr;
        }
        RuleKillSwitchFilter* filter = model_->environment().killSwitchFilter;
        if (shortfall && filter) {
            // The warning's button calls into the model through a QPointer, so a late call after
            // the model is gone does nothing.
            shortfallWarning_ = filter->makeShortfallWarning(*shortfall, [model = QPointer<RuleFormModel>(model_.get())] {
                if (model) model->fixKillSwitch();
            }, killSwitchWarning_);
            if (shortfallWarning_) {
                killSwitchWarning_->layout()->addWidget(shortfallWarning_);
                // Made after the form's buttons: its fix goes back to just after the switch it explains.
                std::vector<QWidget*> chain{killSwitch_};
                for (QWidget* stop : tabStopsIn(*shortfallWarning_)) chain.push_back(stop);
                chainTabOrder(chain);
            }
        }
    }
    // Also hides the container when there is a shortfall but no warning widget, so its bottom
    // margin leaves no gap in the card.
    killSwitchWarning_->setVisible(shortfallWarning_ != nullptr);
}

void RuleFormView::renderConfigurations() {
    RuleFormModel& m = *model_;
    configurationCard_->setVisible(m.showsConfigurationCard());
    configurationHeader_->setText(rfText("Add to Configurations"));
    // Runs over the boxes and not the configurations, so a render before buildConfigurations()
    // finds nothing to do. The index is valid for the model as long as its list keeps the order
    // and length it had when the rows were made.
    for (std::size_t i = 0; i < configurationBoxes_.size(); ++i) {
        configurationBoxes_[i]->setChecked(m.selectedConfigIDs().count(m.configurations()[i].id()) > 0);
        activeTags_[i]->setText(rfText("Active"));
    }
}

void RuleFormView::renderFooter() {
    RuleFormModel& m = *model_;
    cancel_->setText(rfText("Cancel"));
    const auto row = m.conflictRow();
    conflict_->setVisible(row != RuleFormModel::ConflictRow::none);
    if (row != RuleFormModel::ConflictRow::none) {
        // A hard conflict gets the warning sign, any other kind the information sign. Whether
        // saving is possible is not decided here but by isSaveDisabled().
        conflict_->setText((row == RuleFormModel::ConflictRow::hard ? QString::fromUtf8("\u26A0 ") : QString::fromUtf8("\u24D8 ")) + m.conflictText());
        // A long warning wraps beside the buttons rather than running under them.
        conflict_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    }
    scanning_->setVisible(m.isScanning());
    scanning_->setText(rfText("Scanning\u2026"));
    save_->setText(m.saveButtonTitle());
    save_->setEnabled(!m.isSaveDisabled());
}

void RuleFormView::renderChildren() {
    RuleFormModel& m = *model_;
    children_->setVisible(m.showsChildComponents());
    // A hidden section keeps its old rows; they are replaced the next time it is shown.
    if (!m.showsChildComponents()) return;
    childrenProgress_->setVisible(m.isScanning());
    if (m.isScanning()) {
        childrenHeader_->setText(rfText("Child Components"));
    } else if (m.scanCompleted()) {
        childrenHeader_->setText(rfText("%1 Child Components").arg(static_cast<qlonglong>(m.childComponents().size())));
    } else {
        childrenHeader_->clear();
    }
    // takeAt() hands over the layout item but does not delete its widget, so both are deleted.
    // This also removes the dividers, which sit in the same layout.
    while (QLayoutItem* item = childrenList_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    childrenScroll_->setVisible(!m.isScanning() && m.scanCompleted() && !m.childComponents().empty());
    // While a scan runs, or before one has finished, the list stays empty, so rows of an earlier
    // scan are not shown as current.
    if (m.isScanning() || !m.scanCompleted()) return;
    const auto components = m.childComponents();
    for (std::size_t i = 0; i < components.size(); ++i) {
        childrenList_->addWidget(ruleform::componentRow(components[i], palette(), childrenList_->parentWidget(), this,
                                                        [this](const std::string& path) { reveal(path); }));
        // Dividers go between rows and not after the last: three components get two.
        if (i + 1 < components.size()) childrenList_->addWidget(SheetFrame::sunkenDivider(childrenList_->parentWidget()));
    }
    // The rows were just made and stand at the end of the focus chain, behind the footer's
    // buttons; this puts them back where they are seen.
    orderTabsAsLaidOut(*this);
}

void RuleFormView::fitHeight() {
    // The sheet grows with its content up to its mode's height.
    const int maximum = model_->isAddMode() ? 604 : 544;
    // The height kept for everything outside the scroll area. While adding, content of 300 gives a
    // sheet of 420; content of 700 is cut to 484 and scrolls in a sheet of 604. While editing, the
    // cut comes at 424.
    const int chrome = 120;
    const int wanted = content_->sizeHint().height();
    scroll_->setFixedHeight(std::min(wanted, maximum - chrome));
    setFixedHeight(std::min(maximum, scroll_->height() + chrome));
}

void RuleFormView::showError() {
    // One alert at a time: an error raised while one is open gets no alert of its own.
    if (alert_) return;
    AppAlert* box = makeAlert({QMessageBox::Warning, rfText("Error"), model_->errorMessage(), {{rfText("OK")}}}, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this](int) {
        // Cleared before the model is told, so an error raised by dismissError() can open a new
        // alert. The box deletes itself on closing, and the pointer must not outlive it.
        alert_ = nullptr;
        model_->dismissError();
    });
    alert_ = box;
    box->open();
}

void RuleFormView::chooseFile() {
    // Not the desktop's own dialog: it could not follow the choice of a link itself.
    auto* dialog = new RuleTargetChooser(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Receives files from the base dialog and folders from RuleTargetChooser::accept(), so one
    // handler covers both. A cancelled dialog sends nothing and leaves the target as it was.
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& file) {
        if (!file.isEmpty()) model_->resolveChosenPath(file.toStdString());
    });
    dialog->open();
}

void RuleFormView::reveal(const std::string& path) {
    // An empty path would be taken as relative and open the working directory.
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
            // Returning true ends the event here, so neither the line edit nor the dialog's
            // default button gets the key.
            return true;
        }
    }
    // The event is only observed: it goes on to the base class, and content_ still does its own
    // layout.
    if (watched == content_ && event->type() == QEvent::LayoutRequest) fitHeight();
    return QDialog::eventFilter(watched, event);
}

} // namespace muvelo

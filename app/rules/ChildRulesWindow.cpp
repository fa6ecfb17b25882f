/*
 * Shows a parent rule with its child rules and carries out the changes asked for there, inside a
 * dialog that adds a title, a count and a footer. A change goes through the editing service, which
 * hands back an error text on failure; render then rebuilds the view from what is stored, changed
 * is emitted for the dialog's count, and a failure is shown last. Child rules are not kept between
 * renders but fetched each time. The re-scan is asynchronous and can end after the view is gone,
 * so it checks a shared flag before touching it.
 */
#include "app/rules/ChildRulesWindow.h"

#include "app/rules/AppResolver.h"
#include "app/rules/ChildRuleForm.h"
#include "app/rules/ChildRuleRow.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/Alert.h"
#include "app/uikit/ListTablePage.h"
#include "app/uikit/PlainAlertText.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"
#include "platform/runtime/Task.h"

#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>

namespace muvelo {

namespace {

QString childListText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

// A plain child widget does not paint its Window colour unless it fills its own background, so
// both settings are needed for the surface to show.
void childListSurface(QWidget& widget) {
    widget.setAutoFillBackground(true);
    QPalette palette = widget.palette();
    palette.setColor(QPalette::Window, style::controlBackground(palette));
    widget.setPalette(palette);
}

QString childListQuoted(const AppRule& rule) { return QStringLiteral("\"") + QString::fromStdString(rule.displayName()) + QStringLiteral("\""); }

} // namespace

// Creates the widgets once and leaves most of their texts, icons and states to render, which runs
// again after each change. A widget that render touches has to be created here before the call at
// the end.
ChildRulesListView::ChildRulesListView(AppRule parentRule, std::vector<OutboundDirectory::Entry> proxies,
                                       ChildRuleEditingService& service, RuleRescanService& rescan, QWidget* parent)
    : QWidget(parent), parent_(std::move(parentRule)), proxies_(std::move(proxies)), service_(service), rescanService_(rescan) {
    setObjectName("ChildRulesListView");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(this);
    childListSurface(*header);
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(16, 16, 16, 16);
    headerLayout->setSpacing(12);
    auto* top = new QHBoxLayout();
    top->setSpacing(12);
    icon_ = new QLabel(header);
    icon_->setFixedSize(40, 40);
    icon_->setAlignment(Qt::AlignCenter);
    top->addWidget(icon_);
    auto* names = new QVBoxLayout();
    names->setSpacing(2);
    appName_ = new QLabel(header);
    appName_->setFont(style::headline());
    names->addWidget(appName_);
    bundleID_ = new QLabel(header);
    bundleID_->setFont(style::caption());
    style::followTextColor(*bundleID_, style::secondaryText);
    names->addWidget(bundleID_);
    top->addLayout(names, 1);
    auto* badgeBox = new QWidget(header);
    badgeBox->setObjectName("ChildRulesModeBadge");
    badgeBox->setStyleSheet(QStringLiteral("#ChildRulesModeBadge { background: rgba(128,128,128,30); border-radius: 6px; }"));
    auto* badgeLayout = new QHBoxLayout(badgeBox);
    badgeLayout->setContentsMargins(10, 5, 10, 5);
    badgeLayout->setSpacing(4);
    dot_ = new QLabel(badgeBox);
    dot_->setFixedSize(8, 8);
    badgeLayout->addWidget(dot_);
    badge_ = new QLabel(badgeBox);
    badge_->setFont(style::callout());
    badgeLayout->addWidget(badge_);
    top->addWidget(badgeBox);
    headerLayout->addLayout(top);
    headerLayout->addWidget(listtable::divider(header));
    auto* inherit = new QHBoxLayout();
    auto* inheritTexts = new QVBoxLayout();
    inheritTexts->setSpacing(2);
    inheritTitle_ = new QLabel(header);
    QFont medium = style::body();
    medium.setWeight(QFont::Medium);
    inheritTitle_->setFont(medium);
    inheritTexts->addWidget(inheritTitle_);
    inheritDetail_ = new QLabel(header);
    inheritDetail_->setFont(style::caption());
    style::followTextColor(*inheritDetail_, style::secondaryText);
    inheritTexts->addWidget(inheritDetail_);
    inherit->addLayout(inheritTexts, 1);
    switch_ = new QCheckBox(header);
    // The switch shows the stored value; a click only asks for the change.
    connect(switch_, &QCheckBox::clicked, this, [this](bool on) {
        // A click has already flipped the box. Putting the stored value back first means that
        // cancelling the question leaves nothing to undo.
        switch_->setChecked(parent_.childrenInherit());
        requestChildrenInherit(on);
    });
    inherit->addWidget(switch_);
    headerLayout->addLayout(inherit);
    layout->addWidget(header);
    layout->addWidget(listtable::divider(this));

    body_ = new QStackedWidget(this);
    auto* scroll = new QScrollArea(body_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    listPage_ = new QWidget(scroll);
    rowsLayout_ = new QVBoxLayout(listPage_);
    rowsLayout_->setContentsMargins(16, 16, 16, 16);
    rowsLayout_->setSpacing(8);
    scroll->setWidget(listPage_);
    // The list has to be the first page: render reaches it as body_->widget(0), while the empty
    // state is reached through its own pointer.
    body_->addWidget(scroll);
    empty_ = new QWidget(body_);
    auto* emptyLayout = new QVBoxLayout(empty_);
    emptyLayout->setContentsMargins(40, 40, 40, 40);
    emptyLayout->setSpacing(16);
    emptyLayout->addStretch(1);
    emptySymbol_ = new QLabel(empty_);
    emptySymbol_->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(emptySymbol_);
    emptyTitle_ = new QLabel(empty_);
    emptyTitle_->setFont(style::headline());
    emptyTitle_->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(emptyTitle_);
    emptyMessage_ = new QLabel(empty_);
    emptyMessage_->setFont(style::callout());
    emptyMessage_->setAlignment(Qt::AlignCenter);
    emptyMessage_->setWordWrap(true);
    style::followTextColor(*emptyMessage_, style::secondaryText);
    emptyLayout->addWidget(emptyMessage_);
    rescan_ = new QPushButton(empty_);
    // The button draws its own content, so that a running re-scan shows a progress indicator in it.
    auto* rescanContent = new QHBoxLayout(rescan_);
    rescanContent->setContentsMargins(10, 4, 10, 4);
    rescanContent->setSpacing(6);
    rescanSymbol_ = new QLabel(rescan_);
    rescanProgress_ = new QProgressBar(rescan_);
    // An empty range, 0 to 0, makes the bar a busy indicator, since the length of a scan is not
    // known.
    rescanProgress_->setRange(0, 0);
    rescanProgress_->setTextVisible(false);
    rescanProgress_->setFixedSize(16, 8);
    rescanText_ = new QLabel(rescan_);
    for (QWidget* part : std::initializer_list<QWidget*>{rescanSymbol_, rescanProgress_, rescanText_}) {
        // The parts lie on top of the button. Without this they would be the widgets under the
        // mouse, and the button would lose its hover and press over them.
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
        rescanContent->addWidget(part, 0, Qt::AlignVCenter);
    }
    connect(rescan_, &QPushButton::clicked, this, [this] { rescanComponents(); });
    emptyLayout->addWidget(rescan_, 0, Qt::AlignHCenter);
    emptyLayout->addStretch(1);
    body_->addWidget(empty_);
    layout->addWidget(body_, 1);
    // Fills the view for the first time. render itself does not emit changed, so whoever builds
    // this view has to read its first state directly.
    render();
}

// Tells a re-scan still under way that the view is gone; the coroutine holds its own copy of the
// pointer, so the flag can still be read afterwards.
ChildRulesListView::~ChildRulesListView() { *alive_ = false; }

// Reads all rules afresh and keeps those that name this parent and are not deleted. If fetchAll
// throws, the error is logged and the result is empty, so callers see the same as for a parent
// without children.
std::vector<AppRule> ChildRulesListView::childRules() const {
    std::vector<AppRule> children;
    try {
        for (const AppRule& rule : AppRule::fetchAll(service_.context())) {
            if (!rule.isDeleted() && rule.parentRuleID() == parent_.id()) children.push_back(rule);
        }
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Failed to fetch child rules: ") + error.what());
    }
    return children;
}

bool ChildRulesListView::canRescan() const { return RuleRescanService::scansParent(parent_); }

// Names the entry where it can: "Proxy via Office" when the id is found, plain "Proxy" when the
// entry is gone, otherwise the word for direct or block.
QString ChildRulesListView::parentModeLabel() const {
    const OutboundReference outbound = parent_.outboundReference();
    if (outbound.isEntry()) {
        if (const auto name = ChildRuleRow::entryName(outbound, proxies_)) return childListText("Proxy via %1").arg(QString::fromStdString(*name));
        return childListText("Proxy");
    }
    return ChildRuleRow::modeWord(outbound);
}

QString ChildRulesListView::inheritDescription() const {
    return parent_.childrenInherit() ? childListText("All child components follow parent's proxy mode automatically")
                                     : childListText("Child components can have independent proxy configurations");
}

// Uses the bare mode word, so a proxy parent reads "(Proxy)" here without its entry's name, unlike
// the empty state's message.
QString ChildRulesListView::inheritConfirmationMessage() const {
    return childListText("This will sync all child rules to match the parent's settings (%1). Existing child rule configurations will be overwritten.")
        .arg(ChildRuleRow::modeWord(parent_.outboundReference()));
}

QString ChildRulesListView::emptyStateMessage() const {
    const QString name = QString::fromStdString(parent_.appName());
    if (parent_.childrenInherit()) {
        // The two-argument arg fills both places in one pass, so an app name that itself contains
        // %2 is left as it is.
        return childListText("All child processes of %1 will use %2 mode, even without explicit child rules.").arg(name, parentModeLabel());
    }
    return childListText("All child processes of %1 will use the default mode (%2).").arg(name, parentModeLabel()) + QStringLiteral("\n") +
           childListText("Child rules are created when adding the parent rule.");
}

// No question for a rule that is already deleted; its name is not read then.
std::optional<QString> ChildRulesListView::deleteConfirmationMessage(const AppRule& child) const {
    if (child.isDeleted()) return std::nullopt;
    return childListText("Are you sure you want to delete the rule for %1?").arg(childListQuoted(child));
}

// Only the step from not inheriting to inheriting asks first, because it overwrites the children.
// Turning it off, or asking for on when it is already on, is applied at once.
void ChildRulesListView::requestChildrenInherit(bool on) {
    if (!(on && !parent_.childrenInherit())) {
        applyChildrenInherit(on);
        return;
    }
    // Enabling overwrites every child's own settings: Return cancels.
    AppAlert* box = makeAlert({QMessageBox::Warning, childListText("Enable Inheritance?"), inheritConfirmationMessage(),
                               {{childListText("Cancel"), AlertButtonKind::cancel}, {childListText("Enable"), AlertButtonKind::destructive}}},
                              this);
    // open() returns without waiting for an answer, so the box has to delete itself when it
    // closes.
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Buttons are numbered in the order given above: 0 is Cancel, 1 is Enable. Reordering the list
    // would attach the change to the wrong button.
    QPushButton* enable = box->button(1);
    connect(enable, &QPushButton::clicked, this, [this] {
        // Queued, so the change runs from the event loop after the click has been dealt with, and
        // a failure alert does not open from inside this one's click. A queued call is dropped if
        // the view is destroyed first.
        QMetaObject::invokeMethod(this, [this] { applyChildrenInherit(true); }, Qt::QueuedConnection);
    });
    alert_ = box;
    box->open();
}

void ChildRulesListView::applyChildrenInherit(bool on) {
    // The children are fetched now and not when the question was asked, so rules added or removed
    // while the alert was open are taken into account.
    const auto failure = service_.applyChildrenInherit(parent_, childRules(), on);
    // Runs on failure as well, so that the switch and rows show what is stored before the alert
    // reports what was not saved.
    render();
    emit changed();
    if (failure) {
        showSaveFailure(childListText("Children Inherit Parent Settings of \u201c%1\u201d was not saved: %2")
                            .arg(QString::fromStdString(parent_.displayName()), QString::fromStdString(*failure)));
    }
}

// child has to outlive render, which discards the row the request came from; the queued call in
// render passes its own copy for this reason.
void ChildRulesListView::toggleChildRule(const AppRule& child, bool on) {
    const std::string name = child.displayName();
    const auto failure = service_.setChildEnabled(parent_, child, on);
    render();
    emit changed();
    if (failure) {
        // The message follows the direction asked for: with on false, a failure reads "was not
        // turned off", followed by the service's text.
        showSaveFailure(childListText(on ? "\u201c%1\u201d was not turned on: %2" : "\u201c%1\u201d was not turned off: %2")
                            .arg(QString::fromStdString(name), QString::fromStdString(*failure)));
    }
}

// Callers come here after render and changed, so the view behind the alert is already up to date.
// It has a single button and nothing waits for it.
void ChildRulesListView::showSaveFailure(const QString& message) {
    AppAlert* box = makeAlert({QMessageBox::Warning, childListText("Change Not Saved"), message, {{childListText("OK")}}}, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    alert_ = box;
    box->open();
}

void ChildRulesListView::requestDelete(const AppRule& child) {
    // A rule deleted in the meantime gives no message, and the alert then opens with an empty
    // text.
    AppAlert* box = makeAlert({QMessageBox::Warning, childListText("Delete Child Rule"), deleteConfirmationMessage(child).value_or(QString()),
                               {{childListText("Cancel"), AlertButtonKind::cancel}, {childListText("Delete"), AlertButtonKind::destructive}}},
                              this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* remove = box->button(1);
    // Captured by value, since the reference points into the row's connection, and a render while
    // the alert is open would remove that row and the copy it holds.
    connect(remove, &QPushButton::clicked, this, [this, child] {
        QMetaObject::invokeMethod(this, [this, child] { deleteChildRule(child); }, Qt::QueuedConnection);
    });
    alert_ = box;
    box->open();
}

void ChildRulesListView::deleteChildRule(const AppRule& child) {
    // Read before the delete, so that the failure message does not depend on the state of the rule
    // afterwards.
    const std::string name = child.displayName();
    const auto failure = service_.deleteChild(parent_, child);
    render();
    emit changed();
    if (failure) {
        showSaveFailure(childListText("\u201c%1\u201d was not deleted: %2").arg(QString::fromStdString(name), QString::fromStdString(*failure)));
    }
}

// The form saves through the same service by itself, so a successful save leaves just the redraw
// and the signal to do here, and a cancelled form changes nothing. The returned form deletes
// itself on closing, so callers must not keep the pointer beyond that.
ChildRuleForm* ChildRulesListView::editChildRule(const AppRule& child) {
    auto* form = new ChildRuleForm(child, proxies_, service_, this);
    form->setAttribute(Qt::WA_DeleteOnClose);
    connect(form, &QDialog::accepted, this, [this] {
        render();
        emit changed();
    });
    form_ = form;
    form->open();
    return form;
}

ChildRuleForm* ChildRulesListView::openForm() const { return form_; }

void ChildRulesListView::rescanComponents() {
    // Without a path there is nothing to scan. The flag keeps two scans of this view from
    // overlapping, even when the call does not come from the disabled button.
    if (!parent_.appPath() || isScanning_) return;
    isScanning_ = true;
    // Shows the progress bar and disables the button before the scan is started.
    render();
    auto alive = alive_;
    // Pointers, copies and the time are taken before the scan starts, so the coroutine needs
    // nothing from the view while it waits. The parent is scanned as it was at this moment.
    RuleRescanService* rescan = &rescanService_;
    ChildRuleEditingService* service = &service_;
    const AppRule parent = parent_;
    const Date now = service_.now();
    (void)platform::runtime::Task<void>::spawn(MainActor::current().executor(),
                                               [this, alive, rescan, service, parent, now]() -> asio::awaitable<void> {
        const RuleRescanCounts counts = co_await rescan->rescanRule(parent, service->context(), now);
        // The view may have been destroyed during the wait. Everything below uses it, so this
        // check must stay ahead of the first member access, and a further co_await would need
        // another check after it.
        if (!*alive) co_return;
        // Cleared before render, which reads it to bring the button back.
        isScanning_ = false;
        service->rescanned(parent, counts.added, counts.removed);
        render();
        emit changed();
    });
}

// For use after a change made elsewhere: reads the rules again and lets listeners such as the
// window's count follow.
void ChildRulesListView::reload() {
    render();
    emit changed();
}

bool ChildRulesListView::showsEmptyState() const { return body_->currentWidget() == empty_; }

std::vector<ChildRuleRow*> ChildRulesListView::rows() const {
    std::vector<ChildRuleRow*> found;
    for (int i = 0; i < rowsLayout_->count(); ++i) {
        // The layout also holds the closing stretch, whose widget() is null; the cast gives null
        // for it too, so it is skipped. The rows come out from top to bottom.
        if (auto* row = qobject_cast<ChildRuleRow*>(rowsLayout_->itemAt(i)->widget())) found.push_back(row);
    }
    return found;
}

// Brings the whole view in line with the stored state and can be called at any time. With a
// deleted parent it stops at once and leaves the last content standing.
void ChildRulesListView::render() {
    if (parent_.isDeleted()) return;
    const auto path = parent_.appPath();
    // The app's own icon as the rule list shows it (a desktop entry's, else the file's); the kit's app
    // symbol where there is none (no path, or no file).
    const QIcon fileIcon = path ? AppResolver::appIcon(*path) : QIcon();
    icon_->setPixmap(fileIcon.isNull() ? symbolIcon("app.square").pixmap(32, 32) : fileIcon.pixmap(40, 40));
    appName_->setText(QString::fromStdString(parent_.appName()));
    bundleID_->setText(QString::fromStdString(parent_.bundleID()));
    const OutboundReference outbound = parent_.outboundReference();
    dot_->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 4px; }").arg(ChildRuleRow::modeColor(outbound).name()));
    badge_->setText(ChildRuleRow::modeWord(outbound));
    inheritTitle_->setText(childListText("Children Inherit Parent Settings"));
    switch_->setAccessibleName(inheritTitle_->text());
    inheritDetail_->setText(inheritDescription());
    {
        // Setting the stored value is not a request, so the switch stays silent while it is set.
        const QSignalBlocker block(switch_);
        switch_->setChecked(parent_.childrenInherit());
    }

    // takeAt hands the item over, so it is deleted here, while its widget goes through deleteLater
    // in case it is still handling an event. The old stretch is taken out as well; otherwise one
    // more would pile up with each render.
    while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    const auto children = childRules();
    // The lock comes from the parent, so either all rows are locked or none is.
    const bool locked = parent_.childrenInherit();
    for (const AppRule& child : children) {
        auto* row = new ChildRuleRow(child, parent_, proxies_, locked, service_.now(), listPage_);
        // Each connection keeps its own copy of the rule, since children is gone when render
        // returns. Edit and delete may be called directly because they just open a dialog and
        // leave the rows in place.
        connect(row, &ChildRuleRow::editRequested, this, [this, child] { editChildRule(child); });
        connect(row, &ChildRuleRow::deleteRequested, this, [this, child] { requestDelete(child); });
        connect(row, &ChildRuleRow::toggled, this, [this, child](bool on) {
            // toggleChildRule renders and so discards the row that is sending this signal. Queuing
            // lets the row finish its click first.
            QMetaObject::invokeMethod(this, [this, child, on] { toggleChildRule(child, on); }, Qt::QueuedConnection);
        });
        rowsLayout_->addWidget(row);
    }
    // Takes up the space left over, so that a few rows stay at the top instead of spreading out.
    rowsLayout_->addStretch(1);
    // The page follows the fetched list itself, so deleting the last child brings up the empty
    // state and a re-scan that finds one brings the list back.
    body_->setCurrentWidget(children.empty() ? empty_ : body_->widget(0));

    // The empty page is filled even while the list is showing, so it is current whenever the pages
    // change over.
    const bool inheriting = parent_.childrenInherit();
    emptySymbol_->setPixmap(symbolIcon(inheriting ? "checkmark.shield" : "tray.and.arrow.down").pixmap(40, 40));
    emptyTitle_->setText(inheriting ? childListText("Children Inherit") : childListText("No Child Rules"));
    emptyMessage_->setText(emptyStateMessage());
    rescan_->setVisible(canRescan());
    rescan_->setEnabled(!isScanning_);
    rescanSymbol_->setPixmap(symbolPixmap("arrow.triangle.2.circlepath", palette().color(QPalette::ButtonText), 12));
    // Symbol and progress bar take turns in the same place: exactly one of them is meant to show,
    // depending on isScanning_.
    rescanSymbol_->setVisible(!isScanning_);
    rescanProgress_->setVisible(isScanning_);
    rescanText_->setText(childListText("Re-scan Child Components"));
    rescan_->setAccessibleName(rescanText_->text());
    // Its words are a label inside it, not its own text: a screen reader is given them as its description too.
    rescan_->setAccessibleDescription(rescanText_->text());
    // A push button sizes itself by its own text and icon, and this one has neither, so the room
    // for its inner layout has to be set by hand. It comes last because the text and the visible
    // parts change the hint.
    rescan_->setMinimumSize(rescan_->layout()->sizeHint());
}

void ChildRulesListView::changeEvent(QEvent* event) {
    // Translated texts are set in render, so one more render puts the header, rows and empty state
    // in the new language.
    if (event->type() == QEvent::LanguageChange) render();
    QWidget::changeEvent(event);
}

ChildRulesWindow::ChildRulesWindow(AppRule parentRule, std::vector<OutboundDirectory::Entry> proxies, ChildRuleEditingService& service,
                                   RuleRescanService& rescan, QWidget* parent)
    : QDialog(parent) {
    setObjectName("ChildRulesWindow");
    setFixedSize(600, 500);
    // Blocks the parent window while this one is open, not the other windows of the application.
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* header = new QWidget(this);
    childListSurface(*header);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(16, 16, 16, 16);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    title_ = new QLabel(header);
    title_->setFont(style::headline());
    texts->addWidget(title_);
    count_ = new QLabel(header);
    count_->setFont(style::caption());
    style::followTextColor(*count_, style::secondaryText);
    texts->addWidget(count_);
    headerLayout->addLayout(texts);
    headerLayout->addStretch(1);
    close_ = new QPushButton(header);
    close_->setFlat(true);
    close_->setIcon(symbolIcon("xmark.circle.fill"));
    close_->setIconSize(QSize(20, 20));
    close_->setAutoDefault(false);
    // A list with nothing to confirm: Return closes it, as Escape does.
    close_->setDefault(true);
    setAccessibleTexts(*close_, "Close", "Closes the child rules.");
    // Closing counts as accepting, but there is nothing left to save: each change was handed to
    // the service when it was made.
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
    headerLayout->addWidget(close_);
    layout->addWidget(header);
    list_ = new ChildRulesListView(std::move(parentRule), std::move(proxies), service, rescan, this);
    // A change in the list reaches the title bar's count through this signal alone.
    connect(list_, &ChildRulesListView::changed, this, [this] { render(); });
    layout->addWidget(list_, 1);
    auto* footer = new QWidget(this);
    childListSurface(*footer);
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(12, 12, 12, 12);
    footer_ = new QLabel(footer);
    footer_->setFont(style::caption());
    style::followTextColor(*footer_, style::tertiaryText);
    footerLayout->addWidget(footer_);
    footerLayout->addStretch(1);
    layout->addWidget(footer);
    // Must come after list_ exists, as the count is asked from it. The list drew itself before the
    // connection was made, so this call sets the first count.
    render();
}

QString ChildRulesWindow::countText() const { return count_->text(); }

void ChildRulesWindow::render() {
    title_->setText(childListText("Child Rules"));
    // Counts with the same fetch and filter that the rows come from, so the two agree; with no
    // children, or after a failed fetch, it reads "0 child rules".
    count_->setText(childListText("%1 child rules").arg(list_->childRules().size()));
    footer_->setText(childListText("Child rules were created when the parent rule was added"));
}

void ChildRulesWindow::changeEvent(QEvent* event) {
    // Refreshes the dialog's own three labels; the list answers the language change in its own
    // handler.
    if (event->type() == QEvent::LanguageChange) render();
    QDialog::changeEvent(event);
}

} // namespace muvelo

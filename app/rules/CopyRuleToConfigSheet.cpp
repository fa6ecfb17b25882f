/*
 * Keeps the choice as a set of configuration ids in selected_ and draws it as cards that render()
 * throws away and builds again after each accepted tap. A click on a tick box and a click
 * elsewhere on its card both end in tap(), queued through the event loop because the redraw
 * retires the widget that sent the event. Each card's state is worked out from the rules handed to
 * the constructor. copy() passes the ids to the clone service, then closes the sheet, or leaves it
 * open under an alert.
 */
#include "app/rules/CopyRuleToConfigSheet.h"

#include "app/rules/RuleCloneService.h"
#include "app/rules/RuleEditingService.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/Alert.h"
#include "app/uikit/DeclaredLayout.h"
#include "app/uikit/FocusChain.h"
#include "app/uikit/PlainAlertText.h"
#include "app/uikit/SheetFrame.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace muvelo {

namespace {

QString copySheetText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

// The fill is the text colour at alpha 38 of 255, about 15 percent: QColor(52, 199, 89) gives
// #34c759 text on rgba(52,199,89,38).
QLabel* copySheetBadge(const QString& text, const QColor& color, QWidget* parent) {
    auto* badge = new QLabel(text, parent);
    QFont font = style::caption();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    badge->setFont(font);
    badge->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2,%3,%4,38); border-radius: 7px; padding: 1px 6px; }")
                             .arg(color.name())
                             .arg(color.red())
                             .arg(color.green())
                             .arg(color.blue()));
    return badge;
}

} // namespace

CopyRuleToConfigSheet::CopyRuleToConfigSheet(AppRule rule, std::vector<AppRule> children, std::vector<AppConfiguration> configurations,
                                             std::vector<AppRule> allRules, platform::store::ModelContext& context,
                                             EditingEnvironment& editing, QWidget* parent)
    : QDialog(parent), rule_(std::move(rule)), children_(std::move(children)), allRules_(std::move(allRules)), context_(context),
      editing_(editing) {
    setObjectName("CopyRuleToConfigSheet");
    setFixedSize(460, 420);
    setWindowModality(Qt::WindowModal);
    // A rule without a configuration has no id to leave out, so every configuration is offered.
    const auto own = rule_.configurationID();
    for (const AppConfiguration& configuration : configurations) {
        if (!own || configuration.id() != *own) offered_.push_back(configuration);
    }
    auto* title = new QLabel(copySheetText("Copy Rule to Configurations"), this);
    title->setFont(style::headline());
    SheetFrame frame(*this, {title, ui::stretch()});
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* list = new QWidget(scroll);
    rows_ = ui::columnOn(list, {}, {QMargins(20, 20, 20, 20), 4});
    scroll->setWidget(list);
    frame.content(scroll);
    frame.buttons({ui::stretch(), cancel_ = new QPushButton(copySheetText("Cancel"), this), copy_ = new QPushButton(copySheetText("Copy"), this)});
    cancel_->setShortcut(Qt::Key_Escape);
    copy_->setDefault(true);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    // The result is dropped here because copy() closes the sheet or shows the error itself.
    connect(copy_, &QPushButton::clicked, this, [this] { copy(); });
    // Comes last: render() fills rows_ and sets whether copy_ is enabled, so both must exist. With
    // nothing ticked yet, Copy starts disabled.
    render();
}

// Hard conflicts outrank soft ones: a report with one hard and two soft entries gives blocked. The
// answer is computed on each call and not stored.
CopyRuleToConfigSheet::RowState CopyRuleToConfigSheet::state(const UUID& configuration) const {
    const RuleConflictReport report = RuleCloneService::conflictReport(rule_, configuration, allRules_);
    if (!report.hard.empty()) return RowState::blocked;
    return report.soft.empty() ? RowState::free : RowState::overlapping;
}

void CopyRuleToConfigSheet::tap(const UUID& configuration) {
    // The card's mouse handler doesn't look at the state, so a click on a blocked card gets this
    // far and is turned away here.
    if (state(configuration) == RowState::blocked) return;
    // erase returns how many ids it removed: 1 means the configuration was ticked and now isn't, 0
    // means it wasn't and has to be inserted.
    if (!selected_.erase(configuration)) selected_.insert(configuration);
    // The cards are made again: the focus goes on to the same configuration's new tick box.
    const QCheckBox* before = tick(configuration);
    // Read before render(), which hides the old box and clears ticks_; a hidden widget no longer
    // holds the focus.
    const bool focused = before != nullptr && before->hasFocus();
    render();
    if (QCheckBox* after = tick(configuration); focused && after != nullptr) after->setFocus(Qt::OtherFocusReason);
}

QCheckBox* CopyRuleToConfigSheet::tick(const UUID& configuration) const {
    const auto found = ticks_.find(configuration);
    return found == ticks_.end() ? nullptr : found->second;
}

bool CopyRuleToConfigSheet::copy() {
    // The Copy button is disabled for an empty selection, but copy() is public and can be called
    // without it.
    if (selected_.empty()) return false;
    QString reason;
    try {
        (void)RuleCloneService::copy(rule_, children_, selected_, allRules_, context_, editing_, ChangeOrigin::window);
        // Reached only when the clone service returned without throwing, so a failed copy never
        // closes the sheet.
        accept();
        return true;
    } catch (const RuleEditingService::Failure& failure) {
        reason = failure.message(AppLanguage::currentChoice());
    } catch (const EditingSaveFailure& failure) {
        reason = QString::fromStdString(failure.reason);
    } catch (const std::exception& error) {
        reason = QString::fromUtf8(error.what());
    }
    // The more specific failures are caught before std::exception, so each supplies its own text;
    // all of them end in this one alert.
    AppAlert* box = makeAlert(
        {QMessageBox::Warning, copySheetText("Error"), copySheetText("Failed to copy rule: ") + reason, {{copySheetText("OK")}}}, this);
    // The alert deletes itself when closed. alert_ is a QPointer, so it turns null then and
    // errorAlert() doesn't return a dangling pointer.
    box->setAttribute(Qt::WA_DeleteOnClose);
    alert_ = box;
    // open() doesn't wait for an answer: copy() returns false while the alert is still on screen.
    box->open();
    return false;
}

void CopyRuleToConfigSheet::render() {
    while (QLayoutItem* item = rows_->takeAt(0)) {
        // Hidden at once: until it goes, an old card would still take the Tab key's turn.
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        // takeAt hands over the layout item, but deleting the item leaves its widget alive, hence
        // the separate deleteLater.
        delete item;
    }
    // Both maps hold raw pointers to the retired widgets. A new card may get an old one's address,
    // and emplace would then keep the old id.
    cards_.clear();
    ticks_.clear();
    for (const AppConfiguration& configuration : offered_) {
        const RowState rowState = state(configuration.id());
        auto* card = new QFrame(rows_->parentWidget());
        card->setObjectName("CopyRuleCard");
        // Selected by object name: QLabel is a QFrame too, so a plain QFrame selector would also
        // paint the labels inside the card.
        card->setStyleSheet(QStringLiteral("QFrame#CopyRuleCard { background: %1; border-radius: 8px; }")
                                .arg(style::controlBackground(palette()).name()));
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(14, 12, 14, 12);
        row->setSpacing(12);
        const bool ticked = selected_.count(configuration.id()) > 0;
        // A real check box, so that Tab reaches the card, Space ticks it and a screen reader hears it.
        auto* check = new QCheckBox(card);
        check->setChecked(ticked);
        check->setEnabled(rowState != RowState::blocked);
        check->setAccessibleName(QString::fromStdString(configuration.name()));
        if (rowState == RowState::overlapping) check->setAccessibleDescription(copySheetText("Path overlap"));
        if (rowState == RowState::blocked) check->setAccessibleDescription(copySheetText("Already exists"));
        const UUID id = configuration.id();
        // Queued: the tap makes the cards again, this box among them.
        connect(check, &QCheckBox::clicked, this, [this, id] { QMetaObject::invokeMethod(this, [this, id] { tap(id); }, Qt::QueuedConnection); });
        ticks_.emplace(id, check);
        row->addWidget(check);
        auto* icon = new QLabel(card);
        icon->setPixmap(symbolIcon(configuration.icon()).pixmap(16, 16));
        row->addWidget(icon);
        auto* name = new QLabel(QString::fromStdString(configuration.name()), card);
        QFont medium = style::body();
        medium.setWeight(QFont::Medium);
        name->setFont(medium);
        row->addWidget(name);
        if (configuration.isActive()) row->addWidget(copySheetBadge(copySheetText("Active"), QColor(52, 199, 89), card));
        row->addStretch(1);
        if (rowState == RowState::overlapping) {
            auto* overlap = new QLabel(copySheetText("Path overlap"), card);
            overlap->setFont(style::caption());
            style::setTextColor(*overlap, QColor(204, 164, 0));
            row->addWidget(overlap);
        } else if (rowState == RowState::blocked) {
            row->addWidget(copySheetBadge(copySheetText("Already exists"), QColor(255, 149, 0), card));
            // Set on the card, the effect dims everything in it to half, tick box and badge
            // included. The card takes ownership of the effect.
            auto* half = new QGraphicsOpacityEffect(card);
            half->setOpacity(0.5);
            card->setGraphicsEffect(half);
        }
        card->installEventFilter(this);
        cards_.emplace(card, configuration.id());
        rows_->addWidget(card);
    }
    // Keeps the cards at the top when they don't fill the area. This item has no widget, which is
    // why the clearing loop tests for one.
    rows_->addStretch(1);
    copy_->setEnabled(!selected_.empty());
    // New boxes join the end of the focus chain: Tab would reach them after Copy.
    orderTabsAsLaidOut(*this);
}

// Makes the whole card clickable, not just its tick box. An enabled box accepts its own mouse
// release, so the event doesn't go on to the card and one click doesn't toggle twice.
bool CopyRuleToConfigSheet::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease) {
        const auto found = cards_.find(watched);
        if (found != cards_.end()) {
            const UUID id = found->second;
            // Queued as for the tick box: tap() would otherwise retire this card while its event
            // is still being delivered. With the sheet as context, the call is dropped if the
            // sheet is destroyed first.
            QMetaObject::invokeMethod(this, [this, id] { tap(id); }, Qt::QueuedConnection);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace muvelo

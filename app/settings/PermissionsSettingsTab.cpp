/*
 * Shows one row for each permission and keeps it in step with the model. The constructor builds
 * the widgets once; updateRows() then fills in texts, colours and buttons after each change the
 * model signals and after a change of language or palette. A click hands the row's action to the
 * model, which signals back when it wants a confirmation, the install sheet or a failure message.
 * The rows, the standings and permissionKinds share one index order, which equals the enumerators'
 * values, and lookups by kind rely on it.
 */
#include "app/settings/PermissionsSettingsTab.h"

#include "app/settings/SettingsPageText.h"
#include "app/uikit/Alert.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/ScrolledPage.h"

#include <QEvent>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace muvelo {

namespace {

// Granted and needs attention have fixed colours; only the colour for not in use follows the
// palette.
QColor permissionMarkColour(PermissionStanding::Level level, const QPalette& palette) {
    switch (level) {
    case PermissionStanding::Level::granted: return QColor(0x34, 0xa8, 0x53);
    case PermissionStanding::Level::needsAttention: return QColor(0xf0, 0x8c, 0x00);
    case PermissionStanding::Level::notInUse: return palette.color(QPalette::PlaceholderText);
    }
    return palette.color(QPalette::WindowText);
}

} // namespace

PermissionsSettingsTab::PermissionsSettingsTab(PermissionServices& services, MainActor actor, QWidget* parent)
    : QWidget(parent), model_(std::make_unique<PermissionsTabModel>(services, std::move(actor))) {
    setObjectName("PermissionsSettingsTab");
    const ui::ScrolledPage page = ui::scrolledPage(*this, {QMargins(20, 20, 20, 20)}, Qt::ScrollBarAlwaysOn);
    QWidget* content = page.body;
    QVBoxLayout* contentColumn = page.column;
    auto* box = new QGroupBox(content);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(4, 4, 4, 4);
    column->setSpacing(8);
    for (std::size_t index = 0; index < permissionKinds.size(); ++index) {
        const PermissionKind kind = permissionKinds[index];
        // The divider goes above each row but the first, so five rows have four dividers.
        if (index > 0) {
            auto* divider = new QFrame(box);
            divider->setFrameShape(QFrame::HLine);
            divider->setFrameShadow(QFrame::Sunken);
            column->addWidget(divider);
        }
        // The row keeps plain pointers. The widgets belong to their Qt parents and are deleted
        // with the page, so nothing here frees them.
        Row& row = rows_[index];
        auto* line = new QWidget(box);
        line->setObjectName(QString("permissionRow%1").arg(index));
        line->setMinimumHeight(22);
        auto* items = new QHBoxLayout(line);
        items->setContentsMargins(0, 4, 0, 4);
        items->setSpacing(10);
        auto* titled = new QHBoxLayout();
        titled->setSpacing(6);
        row.title = new QLabel(line);
        titled->addWidget(row.title);
        row.help = HelpGlyph::explaining(permissionHelp(kind), line);
        titled->addWidget(row.help);
        items->addLayout(titled);
        items->addStretch(1);
        row.button = new QPushButton(line);
        row.button->setObjectName("permissionAction");
        QFont small = row.button->font();
        // Scaled from the button's own font instead of set to a fixed size: 10 points become 9.
        small.setPointSizeF(small.pointSizeF() * 0.9);
        row.button->setFont(small);
        // The index is captured and not the action, because updateRows() replaces the action
        // whenever the standing changes. The click then performs the step the row shows now, and a
        // row without an action does nothing.
        connect(row.button, &QPushButton::clicked, this, [this, index] {
            if (rows_[index].action) model_->perform(*rows_[index].action);
        });
        items->addWidget(row.button);
        auto* label = new QHBoxLayout();
        label->setSpacing(5);
        row.mark = new QLabel(line);
        row.mark->setObjectName("permissionMark");
        label->addWidget(row.mark);
        row.status = new QLabel(line);
        row.status->setObjectName("permissionStatus");
        label->addWidget(row.status);
        items->addLayout(label);
        column->addWidget(line);
    }
    contentColumn->addWidget(box);
    contentColumn->addStretch(1);
    page.area->setWidget(content);
    connect(model_.get(), &PermissionsTabModel::changed, this, &PermissionsSettingsTab::updateRows);
    connect(model_.get(), &PermissionsTabModel::filterRemovalConfirmationWanted, this,
            &PermissionsSettingsTab::confirmFilterRemoval);
    // The model opens the sheet but needs a parent widget for it, which the page supplies.
    connect(model_.get(), &PermissionsTabModel::filterInstallSheetWanted, this, [this] { model_->openFilterInstallSheet(this); });
    connect(model_.get(), &PermissionsTabModel::filterRemovalFailed, this, &PermissionsSettingsTab::showRemovalFailure);
    // The signal only tells of later changes, so the first fill has to be made here, from what the
    // model already holds.
    updateRows();
}

void PermissionsSettingsTab::updateRows() {
    // Read once for the whole pass, so the rows all show the same set of facts.
    const auto standings = model_->standings();
    for (std::size_t index = 0; index < permissionKinds.size(); ++index) {
        const PermissionKind kind = permissionKinds[index];
        const PermissionStanding& standing = standings[index];
        Row& row = rows_[index];
        row.title->setText(settingsPageText(permissionTitle(kind)));
        row.action = standing.action;
        // An action can exist without the model offering it. The button is then hidden although
        // row.action stays set, so row.action alone does not tell whether the button shows.
        const bool offered = standing.action && model_->offers(*standing.action);
        row.button->setVisible(offered);
        if (standing.action) row.button->setText(settingsPageText(PermissionStanding::actionTitle(*standing.action)));
        const bool unused = standing.level == PermissionStanding::Level::notInUse;
        const QColor colour = permissionMarkColour(standing.level, palette());
        // A hollow circle stands for not in use and a filled one for the other two levels, so not
        // in use can be told apart without colour.
        row.mark->setText(unused ? QString::fromUtf8("\u25CB") : QString::fromUtf8("\u25CF"));
        QFont markFont = row.mark->font();
        markFont.setPointSize(8);
        row.mark->setFont(markFont);
        // The colour goes in by name; granted, for example, gives "color: #34a853;".
        row.mark->setStyleSheet(QString("color: %1;").arg(colour.name()));
        row.status->setText(settingsPageText(standing.status));
        // A palette role is used instead of a fixed colour, so the text stays readable in a light
        // and a dark look.
        row.status->setForegroundRole(unused ? QPalette::PlaceholderText : QPalette::WindowText);
    }
}

// This only asks. The removal starts from the click on Remove, so cancelling or closing the alert
// leaves the filter as it is. open() does not wait for the answer, which is why the work hangs on
// a signal.
void PermissionsSettingsTab::confirmFilterRemoval() {
    // Return keeps the filter.
    AppAlert* box = makeAlert({QMessageBox::Warning, settingsPageText("Remove Content Filter"),
                               settingsPageText("Removing it stops MuveloFilter and takes away what starts it when this "
                                                 "computer starts, and may interrupt connections that are open on it. "
                                                 "Apps with Kill Switch enabled can then access the network while the "
                                                 "Muvelo proxy is not running; your rule settings will be kept."),
                               {{settingsPageText("Cancel"), AlertButtonKind::cancel},
                                {settingsPageText("Remove"), AlertButtonKind::destructive}}},
                              this);
    box->setObjectName("removeFilterConfirmation");
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Buttons are counted from 0 in the order of the list above: 0 is Cancel, 1 is Remove. If the
    // list is reordered, this index has to follow, or the wrong button would start the removal.
    QPushButton* remove = box->button(1);
    connect(remove, &QPushButton::clicked, this, [this] { model_->startFilterRemoval(); });
    alert_ = box;
    box->open();
}

// The message is the model's own failure text, shown without translation; if the model holds none,
// the text is empty.
void PermissionsSettingsTab::showRemovalFailure() {
    AppAlert* box = makeAlert({QMessageBox::Warning, settingsPageText("Removal Failed"),
                               QString::fromStdString(model_->filterRemovalFailure().value_or(std::string())),
                               {{settingsPageText("OK")}}},
                              this);
    box->setObjectName("removalFailedAlert");
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Tied to the end of the alert and not to the OK button, so closing it another way also clears
    // the failure in the model.
    connect(box, &QMessageBox::finished, this, [this] { model_->dismissFilterRemovalFailure(); });
    alert_ = box;
    box->open();
}

// The enumerator's value is the row's index: location is 3 and gives rows_[3]. A new kind must
// therefore take the same place in the enum and in permissionKinds, or the wrong row is returned.
QLabel* PermissionsSettingsTab::statusLabel(PermissionKind kind) const { return rows_[static_cast<std::size_t>(kind)].status; }

QPushButton* PermissionsSettingsTab::actionButton(PermissionKind kind) const {
    return rows_[static_cast<std::size_t>(kind)].button;
}

void PermissionsSettingsTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Runs whenever the page is shown, since a permission may have been changed in the system
    // settings in the meantime.
    startRefresh();
}

void PermissionsSettingsTab::changeEvent(QEvent* event) {
    // The marks take their colour from the look: a new look draws them again.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) updateRows();
    // The base class gets each event, including those already handled above, so its own handling
    // is not lost.
    QWidget::changeEvent(event);
}

} // namespace muvelo

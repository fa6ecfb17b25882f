/*
 * Lets the user tick top-level rules and writes them with their children to a file. The set of
 * selected ids is the single source of truth: ticks and buttons change the set, and render() then
 * brings check marks, buttons and count in line with it. Exporting first builds the bytes, then
 * asks for a path, then writes, and the sheet closes only after the write succeeded.
 */
#include "app/rules/RuleExportSheet.h"

#include "app/rules/RuleShareSheetFrame.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/Alert.h"
#include "app/uikit/ListTablePage.h"
#include "app/uikit/PlainAlertText.h"
#include "app/uikit/Style.h"
#include "platform/system/FileWrite.h"

#include <QDateTime>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstring>
#include <exception>

namespace muvelo {

namespace {

QString exportSheetText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

} // namespace

// The share service, dialogs and environment are kept as references, so they must outlive the
// sheet.
RuleExportSheet::RuleExportSheet(std::vector<AppRule> parentRules, std::vector<AppRule> allRules, const RuleShareService& share,
                                 RuleFileDialogs& dialogs, EditingEnvironment& environment, QWidget* parent)
    : QDialog(parent), parentRules_(std::move(parentRules)), allRules_(std::move(allRules)), share_(share), dialogs_(dialogs),
      environment_(environment) {
    setObjectName("RuleExportSheet");
    setFixedSize(480, 460);
    setWindowModality(Qt::WindowModal);
    const SheetFrame frame =
        ruleShareSheetFrame(*this, "Export Rules", "Select the rule groups to export. Children are included automatically.");
    QVBoxLayout* layout = &frame.column();
    list_ = new QListWidget(this);
    setAccessibleTexts(*list_, "Rules");
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSpacing(3);
    for (const AppRule& rule : parentRules_) {
        auto* item = new QListWidgetItem(QString::fromStdString(rule.displayName()), list_);
        // The flags leave out selection, so a row can be ticked but not highlighted as a second,
        // competing kind of choice.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
        // The id ties a row to its rule, since display names need not be unique.
        item->setData(Qt::UserRole, QString::fromStdString(rule.id().uuidString()));
        item->setData(Qt::AccessibleTextRole, QString::fromStdString(rule.displayName()));
    }
    // Connected after the rows are filled: setting them up emits itemChanged too, and the handler
    // would reach render() while the buttons and the label are still null.
    connect(list_, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        if (const auto id = UUID::fromString(item->data(Qt::UserRole).toString().toStdString())) {
            setSelected(*id, item->checkState() == Qt::Checked);
        }
    });
    layout->addWidget(list_, 1);
    layout->addWidget(listtable::divider(this));
    auto* footer = new QHBoxLayout();
    footer->setContentsMargins(16, 16, 16, 16);
    footer->setSpacing(8);
    selectAll_ = new QPushButton(exportSheetText("Select All"), this);
    selectAll_->setFlat(true);
    // Buttons in a dialog are auto-default, so a focused one would take over the Return key;
    // switching this off on both flat buttons leaves it to Export.
    selectAll_->setAutoDefault(false);
    connect(selectAll_, &QPushButton::clicked, this, [this] { selectAll(); });
    footer->addWidget(selectAll_);
    deselectAll_ = new QPushButton(exportSheetText("Deselect All"), this);
    deselectAll_->setFlat(true);
    deselectAll_->setAutoDefault(false);
    connect(deselectAll_, &QPushButton::clicked, this, [this] { deselectAll(); });
    footer->addWidget(deselectAll_);
    footer->addStretch(1);
    count_ = new QLabel(this);
    count_->setFont(style::caption());
    style::followTextColor(*count_, style::secondaryText);
    footer->addWidget(count_);
    export_ = new QPushButton(exportSheetText("Export\u2026"), this);
    export_->setDefault(true);
    connect(export_, &QPushButton::clicked, this, [this] { exportRules(); });
    footer->addWidget(export_);
    layout->addLayout(footer);
    // Comes last because it touches every widget created above; it sets the starting state with
    // nothing selected.
    render();
}

// Repeating a call does no harm, as inserting a present id or erasing an absent one leaves the set
// unchanged.
void RuleExportSheet::setSelected(const UUID& rule, bool on) {
    if (on) selected_.insert(rule);
    else selected_.erase(rule);
    render();
}

void RuleExportSheet::selectAll() {
    for (const AppRule& rule : parentRules_) selected_.insert(rule.id());
    render();
}

void RuleExportSheet::deselectAll() {
    selected_.clear();
    render();
}

// Walks the rules rather than the set, so the result keeps the order of the list instead of the
// order of the ids.
std::vector<AppRule> RuleExportSheet::selectedParents() const {
    std::vector<AppRule> chosen;
    for (const AppRule& rule : parentRules_) {
        if (selected_.contains(rule.id())) chosen.push_back(rule);
    }
    return chosen;
}

// Looks one level down: a rule counts when its direct parent is selected. Rules without a parent
// are skipped, so the full list may be passed in.
std::vector<AppRule> RuleExportSheet::childrenOfSelected() const {
    std::vector<AppRule> children;
    for (const AppRule& rule : allRules_) {
        const auto parent = rule.parentRuleID();
        if (parent && selected_.contains(*parent)) children.push_back(rule);
    }
    return children;
}

QString RuleExportSheet::proposedFileName(Date now) {
    // Seconds become whole milliseconds, for example 1.5 becomes 1500. The name stops at seconds,
    // so two exports within the same second propose the same one.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(now.timeIntervalSince1970() * 1000.0)).toLocalTime();
    // ASCII digits and the Gregorian calendar whatever the user's locale.
    return QStringLiteral("muvelo-rules-") + QLocale::c().toString(local, QStringLiteral("yyyyMMdd-HHmmss")) + QStringLiteral(".json");
}

void RuleExportSheet::fail(const QString& message) {
    AppAlert* box = makeAlert({QMessageBox::Warning, exportSheetText("Export Failed"), message, {{exportSheetText("OK")}}}, this);
    // The alert deletes itself when closed, and the QPointer alert_ then turns null, so
    // errorAlert() never returns a dead box.
    box->setAttribute(Qt::WA_DeleteOnClose);
    alert_ = box;
    // Does not wait for an answer: exportRules returns false while the alert is still showing.
    box->open();
}

bool RuleExportSheet::exportRules() {
    // The button is disabled in this state, but the method is public and can be called directly.
    if (selected_.empty()) return false;
    std::vector<std::shared_ptr<platform::store::ModelObject>> parents, all;
    for (const AppRule& rule : selectedParents()) parents.push_back(rule.object());
    for (const AppRule& rule : childrenOfSelected()) all.push_back(rule.object());
    // Read once, so the file's content and its proposed name carry the same time.
    const Date now = environment_.now();
    std::string bytes;
    // Built before the save dialog opens, so the user is not asked for a place when there is
    // nothing to write.
    try {
        bytes = share_.exportData(parents, all, now);
    } catch (const std::exception& error) {
        fail(QString::fromStdString(error.what()));
        return false;
    }
    const auto path = dialogs_.chooseSaveFile(this, exportSheetText("Export Rules"), proposedFileName(now));
    if (!path) return false; // cancelled: the sheet stays as it was
    // Whole or not at all: a failed write never leaves half a rule file where the user chose.
    if (const int code = platform::system::replaceFileAtomically(*path, bytes, 0644); code != 0) {
        // The write reports an errno value, with 0 for success; strerror's text is in the local
        // encoding, hence fromLocal8Bit.
        fail(QString::fromLocal8Bit(std::strerror(code)));
        return false;
    }
    accept();
    return true;
}

void RuleExportSheet::render() {
    {
        // Setting a check mark emits itemChanged, which would lead through setSelected back into
        // render(). The braces end the block before the user's next tick has to be heard.
        const QSignalBlocker block(list_);
        for (int i = 0; i < list_->count(); ++i) {
            QListWidgetItem* item = list_->item(i);
            const auto id = UUID::fromString(item->data(Qt::UserRole).toString().toStdString());
            item->setCheckState(id && selected_.contains(*id) ? Qt::Checked : Qt::Unchecked);
        }
    }
    // Compares sizes alone, which relies on the set holding just ids from parentRules_. With 3 of
    // 3 chosen the button is off, and with no rules at all 0 equals 0 turns it off as well.
    selectAll_->setEnabled(selected_.size() != parentRules_.size());
    deselectAll_->setEnabled(!selected_.empty());
    export_->setEnabled(!selected_.empty());
    count_->setVisible(!selected_.empty());
    count_->setText(exportSheetText("%1 selected").arg(selected_.size()));
}

} // namespace muvelo

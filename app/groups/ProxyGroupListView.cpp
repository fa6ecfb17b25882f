#include "app/groups/ProxyGroupListView.h"

#include "app/groups/ProxyGroupFormView.h"
#include "app/groups/ProxyGroupMembersView.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/Alert.h"
#include "app/uikit/DeclaredLayout.h"
#include "app/uikit/ListColumnViews.h"
#include "app/uikit/ListPageToolbar.h"
#include "app/uikit/RowActions.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace muvelo {

namespace {

QString pageText(const char* english) { return AppLanguage::localizedForCurrentChoice(english); }

// The line under the toolbar.
QFrame* groupsDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    return line;
}

QLabel* cellLabel(const QString& text, const char* name, int width, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    if (width > 0) label->setFixedWidth(width);
    return label;
}

} // namespace

std::vector<ListColumnSpec> ProxyGroupListView::columnSpecs() {
    return {{"name", "Name", 160, 100, 420, true, 1, ListColumnAlignment::leading},
            {"type", "Type", 100, 70, 200, false, 1, ListColumnAlignment::center},
            {"current", "Current", 160, 80, 420, true, 1, ListColumnAlignment::leading},
            {"members", "Members", 60, 50, 120, false, 1, ListColumnAlignment::center},
            {"latency", "Latency", 70, 60, 200, false, 1, ListColumnAlignment::leading},
            {"actions", "Actions", 100, 100, 100, true, 1, ListColumnAlignment::center}};
}

ProxyGroupListView::ProxyGroupListView(std::unique_ptr<ProxyGroupListModel> model, platform::defaults::UserDefaults& defaults,
                                       QString defaultTestURL, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), columns_("policyGroups", columnSpecs(), defaults),
      defaultTestURL_(std::move(defaultTestURL)) {
    setObjectName("ProxyGroupListView");
    setWindowTitle(pageText("Policy Groups"));
    QLabel* title = nullptr;
    const ListPageToolbar toolbar(*this, {
        title = new QLabel(pageText("Policy Groups"), this),
        ui::stretch(0),
        new ListColumnsMenu(columns_, this),
        reorder_ = new QToolButton(this),
        add_ = ListPageToolbar::button("plus", this),
    }, 10, &groupsDivider);
    title->setFont(style::headline());
    reorder_->setText(pageText("Reorder"));
    reorder_->setIcon(symbolIcon("arrow.up.arrow.down"));
    reorder_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    reorder_->setCheckable(true);
    add_->setObjectName("addGroup");
    add_->setToolTip(pageText("Add Policy Group"));
    add_->setAccessibleName(pageText("Add Policy Group"));

    content_ = &toolbar.bodies();
    auto* scroll = new QScrollArea(content_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* listBody = new QWidget(scroll);
    list_ = new QVBoxLayout(listBody);
    list_->setContentsMargins(16, 8, 16, 8);
    list_->setSpacing(2);
    scroll->setWidget(listBody);
    content_->addWidget(scroll);

    auto* empty = new QWidget(content_);
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->setContentsMargins(24, 0, 24, 0);
    emptyLayout->setSpacing(16);
    emptyLayout->addStretch();
    auto* symbol = new QLabel(empty);
    symbol->setPixmap(symbolIcon("square.stack.3d.up").pixmap(48, 48));
    symbol->setAlignment(Qt::AlignCenter);
    auto* emptyTitle = new QLabel(pageText("No Policy Groups"), empty);
    QFont titleFont = style::headline();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setWeight(QFont::Medium);
    emptyTitle->setFont(titleFont);
    emptyTitle->setAlignment(Qt::AlignCenter);
    auto* emptyText = new QLabel(pageText("A policy group chooses among proxies and subscriptions' nodes, by hand or by their tests."), empty);
    emptyText->setFont(style::callout());
    emptyText->setWordWrap(true);
    emptyText->setAlignment(Qt::AlignCenter);
    style::setTextColor(*emptyText, style::secondaryText(palette()));
    for (QLabel* label : {symbol, emptyTitle, emptyText}) emptyLayout->addWidget(label);
    // With no group yet the page is where a first one starts, proxies and all.
    emptyAdd_ = new QPushButton(symbolIcon("plus"), pageText("Add Policy Group"), empty);
    emptyAdd_->setObjectName("emptyAddGroup");
    emptyLayout->addWidget(emptyAdd_, 0, Qt::AlignHCenter);
    emptyLayout->addStretch();
    content_->addWidget(empty);

    connect(add_, &QToolButton::clicked, this, [this] { presentAddSheet(); });
    connect(emptyAdd_, &QPushButton::clicked, this, [this] { presentAddSheet(); });
    connect(reorder_, &QToolButton::toggled, this, &ProxyGroupListView::render);
    connect(&columns_, &ListColumnPreferences::chosenChanged, this, &ProxyGroupListView::render);
    connect(model_.get(), &ProxyGroupListModel::rowsChanged, this, &ProxyGroupListView::render);
    render();
}

ProxyGroupListView::~ProxyGroupListView() = default;

bool ProxyGroupListView::showsEmptyState() const { return content_->currentIndex() == 1; }

void ProxyGroupListView::render() {
    for (QWidget* row : rows_) row->deleteLater();
    rows_.clear();
    while (QLayoutItem* item = list_->takeAt(0)) delete item;
    const bool reordering = reorder_->isChecked();
    // The toggle is only disabled below two groups: a mode that is on stays on.
    reorder_->setEnabled(model_->canReorder());
    content_->setCurrentIndex(model_->isEmpty() ? 1 : 0);
    const auto& rows = model_->rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ProxyGroupListModel::Row& data = rows[i];
        auto* row = new QWidget();
        row->setObjectName("groupRow");
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(8, 6, 8, 6);
        layout->setSpacing(12);
        if (reordering) {
            const auto move = [&](const char* arrow, bool enabled, std::size_t to) {
                auto* b = new QToolButton(row);
                b->setText(QString::fromUtf8(arrow));
                b->setEnabled(enabled);
                b->setAutoRaise(true);
                connect(b, &QToolButton::clicked, this, [this, i, to] { model_->moveGroup(i, to); });
                layout->addWidget(b);
            };
            move("\u25B2", i > 0, i == 0 ? 0 : i - 1);
            move("\u25BC", i + 1 < rows.size(), i + 2);
        }
        auto* name = cellLabel(QString::fromStdString(data.group.name()), "name", 0, row);
        name->setFont(style::headline());
        layout->addWidget(name, 1);
        const QString kind = data.settings ? pageText(ProxyGroupDraft::kindTitle(data.settings->kind)) : QString();
        auto* capsule = cellLabel(kind, "type", 100, row);
        capsule->setAlignment(Qt::AlignCenter);
        capsule->setStyleSheet("QLabel { border-radius: 8px; padding: 1px 8px; background: palette(midlight); }");
        layout->addWidget(capsule);
        // The member in use, after a pin when the group is held to it, else an arrow.
        auto* marker = new QLabel(row);
        marker->setObjectName(data.pinned ? "pinned" : "arrow");
        marker->setFixedWidth(14);
        if (data.current) marker->setPixmap(symbolIcon(data.pinned ? "pin.fill" : "arrow.right").pixmap(12, 12));
        layout->addWidget(marker);
        layout->addWidget(cellLabel(data.current ? data.currentName : QString::fromUtf8("\u2014"), "current", 150, row));
        auto* count = cellLabel(QString::number(data.memberCount), "members", 40, row);
        layout->addWidget(count);
        auto* pick = new QToolButton(row);
        pick->setIcon(symbolIcon("list.bullet.rectangle"));
        pick->setToolTip(pageText("Members"));
        setAccessibleTexts(*pick, "Members");
        pick->setAutoRaise(true);
        pick->setEnabled(!reordering);
        layout->addWidget(pick);
        layout->addWidget(cellLabel(data.milliseconds ? QString::number(*data.milliseconds) + " ms" : QString::fromUtf8("\u2014"), "latency", 70, row));
        const ProxyGroupProfile group = data.group;
        auto* edit = new QToolButton(row);
        edit->setIcon(symbolIcon("pencil"));
        edit->setToolTip(pageText("Edit"));
        setAccessibleTexts(*edit, "Edit");
        edit->setEnabled(!reordering);
        auto* remove = new QToolButton(row);
        remove->setIcon(symbolIcon("trash"));
        remove->setToolTip(pageText("Delete"));
        setAccessibleTexts(*remove, "Delete");
        remove->setEnabled(!reordering);
        connect(edit, &QToolButton::clicked, this, [this, group] { presentEditSheet(group); });
        connect(pick, &QToolButton::clicked, this, [this, group] { presentMembers(group); });
        connect(remove, &QToolButton::clicked, this, [this, group] { requestDelete(group); });
        layout->addWidget(edit);
        layout->addWidget(remove);
        // Tab reaches the row's buttons; the arrows walk them and the context-menu key offers them.
        new RowActionKeys({pick, edit, remove}, row);
        for (const char* optional : {"type", "members", "latency"}) {
            if (columns_.chosen().count(optional) != 0) continue;
            if (auto* cell = row->findChild<QLabel*>(optional)) cell->hide();
        }
        list_->addWidget(row);
        rows_.push_back(row);
    }
    list_->addStretch();
}

QStringList ProxyGroupListView::rowTexts(const QWidget& row) {
    QStringList texts;
    for (const char* name : {"name", "type", "current", "members", "latency"}) {
        const auto* label = row.findChild<QLabel*>(name);
        texts << (label ? label->text() : QString());
    }
    return texts;
}

ProxyGroupFormView* ProxyGroupListView::presentAddSheet() { return presentSheet(std::nullopt); }

ProxyGroupFormView* ProxyGroupListView::presentEditSheet(const ProxyGroupProfile& group) { return presentSheet(group); }

ProxyGroupFormView* ProxyGroupListView::presentSheet(std::optional<ProxyGroupProfile> group) {
    if (sheet_) return sheet_;
    sheet_ = new ProxyGroupFormView(model_->makeForm(std::move(group)), defaultTestURL_, this);
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    sheet_->open();
    return sheet_;
}

ProxyGroupFormView* ProxyGroupListView::sheet() const { return sheet_; }

ProxyGroupMembersView* ProxyGroupListView::presentMembers(const ProxyGroupProfile& group) {
    if (picker_) return picker_;
    picker_ = new ProxyGroupMembersView(model_->makeMembers(group), this);
    picker_->setAttribute(Qt::WA_DeleteOnClose);
    picker_->open();
    return picker_;
}

std::unique_ptr<QMessageBox> ProxyGroupListView::makeDeleteConfirmation(const ProxyGroupProfile& group, QPushButton** remove) {
    auto box = std::make_unique<AppAlert>(
        AlertSpec{QMessageBox::Warning, pageText("Delete Policy Group"), model_->deleteMessage(group),
                  {{pageText("Cancel"), AlertButtonKind::cancel}, {pageText("Delete"), AlertButtonKind::destructive}}},
        this);
    *remove = box->button(1);
    return box;
}

std::unique_ptr<QMessageBox> ProxyGroupListView::makeCannotDeleteAlert(const QString& message) {
    return std::make_unique<AppAlert>(AlertSpec{QMessageBox::Warning, pageText("Cannot Delete Policy Group"), message, {{pageText("OK")}}},
                                      this);
}

void ProxyGroupListView::requestDelete(const ProxyGroupProfile& group) {
    QPushButton* remove = nullptr;
    auto confirmation = makeDeleteConfirmation(group, &remove);
    confirmation->exec();
    if (confirmation->clickedButton() != remove) return;
    if (auto refusal = model_->deleteGroup(group)) makeCannotDeleteAlert(*refusal)->exec();
}

} // namespace muvelo

/*
 * Builds the page once, a header with the add button above a two-page stack of scrolling list and
 * empty state, then follows the model through its signals. rowsChanged makes the row widgets anew,
 * while isSwitchingChanged and appliedChanged set a flag on the rows already there. User actions
 * run the other way: a row calls RowActions, which goes straight to the model or first opens the
 * sheet or the delete question. At most one sheet and one failure alert are tracked, each by a
 * QPointer that is null when none is open.
 */
#include "app/configuration/ConfigurationListView.h"

#include "app/configuration/ConfigurationFormView.h"
#include "app/configuration/ConfigurationRowView.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/Alert.h"
#include "app/uikit/RowFocus.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QEvent>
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

QString listText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

} // namespace

// Activate and duplicate need no further input and go to the model; edit and remove need a window
// first, so they go through the page. One instance, owned by the page, serves all rows, and each
// call carries the configuration it is for.
class ConfigurationListView::RowActions final : public ConfigurationRowView::Actions {
public:
    explicit RowActions(ConfigurationListView& page) : page_(page) {}
    void activate(const AppConfiguration& configuration) override { page_.model_->activate(configuration); }
    void edit(const AppConfiguration& configuration) override { page_.presentEditSheet(configuration); }
    void duplicate(const AppConfiguration& configuration) override { page_.model_->duplicate(configuration); }
    void remove(const AppConfiguration& configuration) override { page_.requestDelete(configuration); }

private:
    ConfigurationListView& page_;
};

ConfigurationListView::ConfigurationListView(std::unique_ptr<ConfigurationListModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), rowActions_(std::make_unique<RowActions>(*this)) {
    setObjectName("ConfigurationListView");
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* header = new QHBoxLayout();
    header->setContentsMargins(16, 10, 16, 10);
    header->setSpacing(12);
    header->addStretch(1);
    add_ = new QToolButton(this);
    add_->setIcon(symbolIcon("plus"));
    header->addWidget(add_);
    layout->addLayout(header);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    layout->addWidget(line);

    content_ = new QStackedWidget(this);
    auto* scroll = new QScrollArea(content_);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    list_ = new QWidget(scroll);
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(16, 16, 16, 16);
    listLayout_->setSpacing(12);
    // This stretch stays the last item and pushes the rows to the top; render() counts on it when
    // it inserts at count() - 1.
    listLayout_->addStretch(1);
    scroll->setWidget(list_);
    content_->addWidget(scroll);

    auto* empty = new QWidget(content_);
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->setSpacing(16);
    emptyLayout->addStretch(1);
    auto* icon = new QLabel(empty);
    icon->setPixmap(symbolIcon("rectangle.stack").pixmap(48, 48));
    icon->setAlignment(Qt::AlignCenter);
    emptyTitle_ = new QLabel(empty);
    QFont title = style::headline();
    title.setPointSizeF(title.pointSizeF() * 1.4);
    title.setWeight(QFont::Medium);
    emptyTitle_->setFont(title);
    emptyTitle_->setAlignment(Qt::AlignCenter);
    emptyDescription_ = new QLabel(empty);
    emptyDescription_->setFont(style::callout());
    emptyDescription_->setWordWrap(true);
    emptyDescription_->setAlignment(Qt::AlignCenter);
    emptyDescription_->setMaximumWidth(400);
    style::followTextColor(*emptyDescription_, style::secondaryText);
    emptyAdd_ = new QPushButton(empty);
    emptyAdd_->setIcon(symbolIcon("plus"));
    emptyAdd_->setDefault(true);
    for (QWidget* widget : std::initializer_list<QWidget*>{icon, emptyTitle_, emptyDescription_, emptyAdd_}) {
        emptyLayout->addWidget(widget, 0, Qt::AlignHCenter);
    }
    emptyLayout->addStretch(1);
    // Added second, so it has index 1, which render() and showsEmptyState() use for the empty
    // state; the list has index 0.
    content_->addWidget(empty);
    layout->addWidget(content_, 1);

    connect(add_, &QToolButton::clicked, this, [this] { presentAddSheet(); });
    connect(emptyAdd_, &QPushButton::clicked, this, [this] { presentAddSheet(); });
    connect(model_.get(), &ConfigurationListModel::isSwitchingChanged, this, [this] {
        for (ConfigurationRowView* row : rows_) row->setSwitching(model_->isSwitching());
    });
    connect(model_.get(), &ConfigurationListModel::appliedChanged, this, [this] {
        for (ConfigurationRowView* row : rows_) row->setApplied(model_->isApplied(row->configuration()));
    });
    connect(model_.get(), &ConfigurationListModel::rowsChanged, this, &ConfigurationListView::render);
    connect(model_.get(), &ConfigurationListModel::failed, this, [this](const QString& title, const QString& message) {
        // The newest failure takes the place of one still showing, so alerts do not pile up.
        if (alert_) alert_->close();
        AppAlert* box = makeAlert({QMessageBox::Warning, title, message, {{listText("OK")}}}, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        alert_ = box;
        // Closed is gone for the page at once, though Qt frees it later.
        connect(box, &QDialog::finished, this, [this, box] {
            // Compared first: an older alert that finishes after a newer one was stored must not
            // clear the newer.
            if (alert_ == box) alert_ = nullptr;
        });
        box->open();
    });
    retranslate();
    // The connections report later changes; rows the model already holds need this first pass.
    render();
}

ConfigurationListView::~ConfigurationListView() {
    // The sheet's parent is the window, not the page, so Qt would not delete it along with the
    // page.
    if (sheet_) delete sheet_.data();
}

bool ConfigurationListView::showsEmptyState() const { return content_->currentIndex() == 1; }

ConfigurationFormView* ConfigurationListView::sheet() const { return sheet_.data(); }

QMessageBox* ConfigurationListView::failureAlert() const { return alert_.data(); }

void ConfigurationListView::render() {
    // The rows are made anew: the keyboard stays in the row it was in, on the same control while the row
    // still offers it, else on its actions; never on an Activate it was not on.
    const RowFocus<UUID> focus(shownIDs(), [this](std::size_t row) { return std::vector<QWidget*>{rows_[row]}; });
    // Deferred, because a press in one of these rows can be what led here, and its handler may
    // still be running.
    for (ConfigurationRowView* row : rows_) row->deleteLater();
    rows_.clear();
    for (const ConfigurationListModel::Row& listed : model_->rows()) {
        const AppConfiguration configuration = listed.configuration;
        auto* row = new ConfigurationRowView(configuration, listed.ruleCount, model_->isSwitching(), *rowActions_, list_);
        row->setApplied(model_->isApplied(configuration));
        // Old rows keep their layout places until they are freed. With two of them and the
        // stretch, count() is 3, so two new rows go in at 2 and 3, and become 0 and 1 once the old
        // ones are gone.
        listLayout_->insertWidget(listLayout_->count() - 1, row);
        rows_.push_back(row);
    }
    if (const auto place = focus.in(shownIDs())) {
        ConfigurationRowView* row = rows_[place->row];
        place->restore({row}, {row->activateButton(), &row->actionsButton()}, row->activateButton());
    }
    content_->setCurrentIndex(rows_.empty() ? 1 : 0);
}

// Holds one ID for each entry of rows_ at the same index, so a position found in this list can
// index rows_ directly.
std::vector<UUID> ConfigurationListView::shownIDs() const {
    std::vector<UUID> ids;
    for (const ConfigurationRowView* row : rows_) ids.push_back(row->configuration().id());
    return ids;
}

ConfigurationFormView* ConfigurationListView::present(std::optional<AppConfiguration> mode) {
    // An open sheet wins: an edit asked for while the add sheet is open gets the add sheet back,
    // and `mode` is dropped.
    if (sheet_) return sheet_;
    sheet_ = new ConfigurationFormView(model_->makeForm(std::move(mode)), window());
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    // A closed sheet is gone for the page at once, though Qt frees it later: the next request opens anew.
    connect(sheet_.data(), &QDialog::finished, this, [this] { sheet_ = nullptr; });
    // Set before show(), as a change of modality has no effect on a window already visible.
    sheet_->setWindowModality(Qt::WindowModal);
    sheet_->show();
    return sheet_;
}

ConfigurationFormView* ConfigurationListView::presentAddSheet() { return present(std::nullopt); }

ConfigurationFormView* ConfigurationListView::presentEditSheet(const AppConfiguration& configuration) {
    return present(configuration);
}

ConfigurationListView::DeleteConfirmation ConfigurationListView::makeDeleteConfirmation(const AppConfiguration& configuration) {
    // Return and Escape both answer Cancel: only a deliberate press deletes.
    auto box = std::make_unique<AppAlert>(
        AlertSpec{QMessageBox::Warning, listText("Delete Configuration"), model_->deleteMessage(configuration),
                  {{listText("Cancel"), AlertButtonKind::cancel}, {listText("Delete"), AlertButtonKind::destructive}}},
        this);
    // Buttons count in the order of the spec: 0 is Cancel, 1 is Delete. The box owns the button,
    // so `remove` is valid as long as the box lives.
    QPushButton* remove = box->button(1);
    return {std::move(box), remove};
}

void ConfigurationListView::requestDelete(const AppConfiguration& configuration) {
    DeleteConfirmation confirmation = makeDeleteConfirmation(configuration);
    // exec() waits in its own event loop for the answer; whatever leaves another button than
    // `remove` as the clicked one deletes nothing.
    confirmation.box->exec();
    if (confirmation.box->clickedButton() == confirmation.remove) model_->deleteConfiguration(configuration);
}

void ConfigurationListView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

// Sets the texts the page itself keeps, which the constructor left blank; rows renew their own on
// a language change. The add button in the header shows just an icon, so its accessible name
// carries the words for a screen reader.
void ConfigurationListView::retranslate() {
    add_->setToolTip(listText("Add Configuration"));
    add_->setAccessibleName(listText("Add Configuration"));
    emptyTitle_->setText(listText("No Configurations"));
    emptyDescription_->setText(listText("Create configurations to manage different proxy rules for different environments"));
    emptyAdd_->setText(listText("Add Configuration"));
}

} // namespace muvelo

/*
 * Lays out a search field over a stack of four pages and shows the page that fits the model's
 * state. Input goes to the model first; its changed() signal then brings render(), which writes
 * the state back into the widgets. Each rebuilt row carries an index into shown_, the copy of the
 * packages on display, and choose() follows that index from a click back to the package. Both the
 * rows and shown_ are replaced together, so an index holds only until the next render.
 */
#include "app/rules/ScriptBrowserSheet.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/DeclaredLayout.h"
#include "app/uikit/SheetFrame.h"
#include "app/uikit/Symbols.h"

#include <QEvent>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QTreeWidget>

namespace muvelo {

namespace {

QString text(const char* key) { return AppLanguage::localizedForCurrentChoice(key); }

// The package's index in the shown list, kept on each package row.
constexpr int packageRole = Qt::UserRole + 1;

// A row's symbol in its runtime's colour: Node blue, Python orange.
QIcon tintedSymbol(const char* name, const QColor& color) {
    // Drawn at 48 pixels, twice the tree's icon size of 24, so there is detail to spare on dense
    // screens.
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    paintSymbol(painter, QRectF(0, 0, 48, 48), name, color);
    // Painting must be finished before the icon takes the pixmap.
    painter.end();
    return QIcon(pixmap);
}

} // namespace

ScriptBrowserSheet::ScriptBrowserSheet(ScriptPackageSource& source, std::function<void(const ScannedScript&)> onSelect,
                                       QWidget* parent)
    : QDialog(parent), model_(source), onSelect_(std::move(onSelect)) {
    setObjectName("ScriptBrowserSheet");
    setFixedSize(520, 460);
    title_ = new QLabel(this);
    QFont titleFont = title_->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    auto* searchBox = new QFrame(this);
    searchBox->setObjectName("searchBox");
    searchBox->setFixedWidth(240);
    searchBox->setStyleSheet("#searchBox { background: palette(base); border-radius: 6px; }");
    auto* glass = new QLabel(searchBox);
    glass->setPixmap(symbolIcon("magnifyingglass").pixmap(14, 14));
    // The search field and the clear button are created inside this argument list, so the lines
    // that use search_ and clear_ have to come after it.
    ui::rowOn(searchBox, {glass, ui::grow(search_ = new QLineEdit(searchBox)), clear_ = new QToolButton(searchBox)}, {QMargins(8, 5, 8, 5), 6});
    search_->setFrame(false);
    search_->setMaxLength(256);
    clear_->setIcon(symbolIcon("xmark.circle.fill"));
    clear_->setAutoRaise(true);
    SheetFrame frame(*this, {title_, ui::stretch(), searchBox}, SheetFrame::sunkenDivider, {QMargins(20, 12, 20, 12), 12});

    stack_ = new QStackedWidget(this);
    scanning_ = new QLabel(stack_);
    scanning_->setAlignment(Qt::AlignCenter);
    empty_ = new QLabel(stack_);
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setWordWrap(true);
    tree_ = new QTreeWidget(stack_);
    setAccessibleTexts(*tree_, "Scripts");
    tree_->setHeaderHidden(true);
    tree_->setAlternatingRowColors(true);
    tree_->setRootIsDecorated(false);
    tree_->setIconSize(QSize(24, 24));
    noResults_ = new QLabel(stack_);
    noResults_->setAlignment(Qt::AlignCenter);
    noResults_->setWordWrap(true);
    for (QWidget* page : std::initializer_list<QWidget*>{scanning_, empty_, tree_, noResults_}) stack_->addWidget(page);
    frame.content(stack_);
    frame.buttons({ui::stretch(), done_ = new QPushButton(this)}, {QMargins(20, 10, 20, 10)});
    done_->setDefault(true);
    done_->setAutoDefault(true);

    connect(search_, &QLineEdit::textChanged, this, [this](const QString& value) { model_.setSearchText(value); });
    // Clears the model, not the field: render() then empties the field as well.
    connect(clear_, &QToolButton::clicked, this, [this] { model_.setSearchText(QString()); });
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    connect(tree_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item, int) { choose(item); });
    connect(tree_, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item, int) { choose(item); });
    connect(&model_, &ScriptBrowserModel::changed, this, &ScriptBrowserSheet::render);
    // Sets the texts and renders once while the model is still scanning, so the scanning page is
    // up before the scan starts. The scan comes last because its result arrives through the
    // changed() connection made above.
    retranslate();
    model_.start();
}

void ScriptBrowserSheet::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QDialog::changeEvent(event);
}

void ScriptBrowserSheet::retranslate() {
    setWindowTitle(text("Installed Packages"));
    title_->setText(text("Installed Packages"));
    search_->setPlaceholderText(text("Search packages…"));
    search_->setAccessibleName(text("Search"));
    clear_->setAccessibleName(text("Clear"));
    scanning_->setText(text("Scanning installed packages…"));
    // The label shows markup, so the translated texts are escaped; a "&" or "<" in a translation
    // stays a plain character.
    empty_->setText("<b>" + text("No Packages Found").toHtmlEscaped() + "</b><br>" +
                    text("Install packages via npm or pip to see them here.").toHtmlEscaped());
    done_->setText(text("Done"));
    // Section headers and the no-results text are translated only while rendering, so a language
    // change has to rebuild them too.
    render();
}

// Runs on each change of the model and each change of language. The three states without a list
// switch the page and return, leaving the old rows and shown_ untouched behind them; only the list
// state rebuilds both.
void ScriptBrowserSheet::render() {
    // Setting the text makes the field report it back to the model, which ignores a text equal to
    // its own, so the round ends there. Skipping an equal text also keeps the cursor in place
    // while the user types.
    if (search_->text() != model_.searchText()) search_->setText(model_.searchText());
    clear_->setVisible(!model_.searchText().isEmpty());
    switch (model_.content()) {
    case ScriptBrowserModel::Content::scanning: stack_->setCurrentWidget(scanning_); return;
    case ScriptBrowserModel::Content::noPackages: stack_->setCurrentWidget(empty_); return;
    case ScriptBrowserModel::Content::noResults:
        noResults_->setText(AppLanguage::localizedForCurrentChoice("No Results for \u201c%1\u201d").arg(model_.searchText()));
        stack_->setCurrentWidget(noResults_);
        return;
    case ScriptBrowserModel::Content::list: break;
    }
    tree_->clear();
    shown_.clear();
    struct Section {
        const char* label;
        const char* header;
        const char* symbol;
        QColor color;
    };
    for (const Section& section : {Section{"Node", "Node (%1)", "shippingbox", QColor(0x0A, 0x84, 0xFF)},
                                   Section{"Python", "Python (%1)", "doc.text", QColor(0xFF, 0x9F, 0x0A)}}) {
        const auto packages = model_.group(section.label);
        if (packages.empty()) continue;
        auto* header = new QTreeWidgetItem(tree_);
        header->setText(0, AppLanguage::localizedForCurrentChoice(section.header).arg(static_cast<qlonglong>(packages.size())));
        // Enabled but not selectable. The header also gets no packageRole value, which is how
        // choose() tells it from a package.
        header->setFlags(Qt::ItemIsEnabled);
        QFont bold = header->font(0);
        bold.setBold(true);
        header->setFont(0, bold);
        for (const ScannedPackage& package : packages) {
            // A Node row reads, for example, "tool", then "Builds things · v1.2", then "build,
            // watch". The subtitle is left out when there is none, and the names appear only from
            // two scripts up. A Python row has its name and the path of its first script.
            QStringList lines{QString::fromStdString(package.name)};
            if (std::string(section.label) == "Node") {
                if (auto subtitle = ScriptBrowserModel::subtitle(package)) lines << QString::fromStdString(*subtitle);
                if (package.scripts.size() >= 2) {
                    QStringList names;
                    for (const auto& script : package.scripts) names << QString::fromStdString(script.name);
                    lines << names.join(", ");
                }
            } else if (!package.scripts.empty() && !package.scripts.front().scriptPath.empty()) {
                lines << QString::fromStdString(package.scripts.front().scriptPath);
            }
            auto* row = new QTreeWidgetItem(tree_);
            row->setText(0, lines.join("\n"));
            row->setIcon(0, tintedSymbol(section.symbol, section.color));
            // The index is taken before the push, so it names the entry added next. It runs on
            // across the sections: after three Node packages, the first Python row gets 3.
            row->setData(0, packageRole, static_cast<qulonglong>(shown_.size()));
            shown_.push_back(package);
        }
    }
    stack_->setCurrentWidget(tree_);
}

void ScriptBrowserSheet::choose(QTreeWidgetItem* item) {
    const QVariant index = item ? item->data(0, packageRole) : QVariant();
    // A header has no index, and neither does a null item; a click on one leaves the sheet open.
    if (!index.isValid()) return;
    const auto at = index.toULongLong();
    if (at >= shown_.size()) return;
    if (auto script = ScriptBrowserModel::choice(shown_[at])) {
        if (onSelect_) onSelect_(*script);
    }
    // The sheet closes even when the package offers no script to choose; onSelect_ is then not
    // called.
    accept();
}

} // namespace muvelo

/*
 * Turns rule text, pasted or read from a file, into rules of one configuration in two steps,
 * parsing and importing. Text in the editor is decoded by the share service, and the outcome lands
 * in either parsed_ or parseError_. Those two and selectedProxyID_ are the state the sheet is
 * drawn from: a method that changes them ends in render(), which picks the screen and sets texts
 * and buttons. The split into groups to import and groups already there is not stored but worked
 * out again from parsed_ and existingRules_ wherever it is needed, so the preview, the queries and
 * the import follow the same rule.
 */
#include "app/rules/RuleImportSheet.h"

#include "app/rules/RuleShareSheetFrame.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/Alert.h"
#include "app/uikit/ListTablePage.h"
#include "app/uikit/PlainAlertText.h"
#include "app/uikit/Style.h"
#include "app/window/OutboundSections.h"

#include <QComboBox>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStringDecoder>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace muvelo {

namespace {

QString importSheetText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

const QColor importSheetRed(255, 59, 48);

} // namespace

RuleImportSheet::RuleImportSheet(std::vector<OutboundDirectory::Entry> proxies, std::vector<AppRule> existingRules, UUID configurationID,
                                 std::optional<UUID> configurationDefaultProxyID, const RuleShareService& share,
                                 platform::store::ModelContainer& container, RuleFileDialogs& dialogs, EditingEnvironment& environment,
                                 QWidget* parent)
    : QDialog(parent), proxies_(std::move(proxies)), configurationID_(configurationID), defaultProxyID_(configurationDefaultProxyID),
      share_(share), container_(container), dialogs_(dialogs), environment_(environment) {
    // Keeps the shared model objects behind the rules, the form in which partition() is given
    // them. The list is filled here once, so the comparison uses the rules handed over when the
    // sheet was made.
    for (const AppRule& rule : existingRules) existingRules_.push_back(rule.object());
    setObjectName("RuleImportSheet");
    setFixedSize(520, 480);
    setWindowModality(Qt::WindowModal);
    const SheetFrame frame = ruleShareSheetFrame(*this, "Import Rules", "Select a rule file to import, or paste JSON below.");
    QVBoxLayout* layout = &frame.column();

    screens_ = new QStackedWidget(this);
    auto* input = new QWidget(screens_);
    auto* inputLayout = new QVBoxLayout(input);
    inputLayout->setContentsMargins(16, 16, 16, 16);
    inputLayout->setSpacing(12);
    editor_ = new QPlainTextEdit(input);
    setAccessibleTexts(*editor_, "Rule Text");
    // A rule file needs no typed tab: Tab moves on to the next control, so the keyboard is not held here.
    editor_->setTabChangesFocus(true);
    QFont mono = style::monospacedBody();
    mono.setPointSizeF(style::caption().pointSizeF());
    editor_->setFont(mono);
    editor_->setPlaceholderText(importSheetText("Paste JSON here\u2026"));
    // Typing redraws the sheet so that Parse follows the text. Nothing may put text into the
    // editor before the constructor's closing render(), because render() uses widgets that are
    // created further down.
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] { render(); });
    inputLayout->addWidget(editor_, 1);
    error_ = new QLabel(input);
    error_->setWordWrap(true);
    error_->setFont(style::caption());
    style::setTextColor(*error_, importSheetRed);
    inputLayout->addWidget(error_);
    auto* inputButtons = new QHBoxLayout();
    auto* open = new QPushButton(importSheetText("Open File\u2026"), input);
    // A push button in a dialog is auto-default unless told otherwise, and would take over Return
    // when focused. Turning that off on each button leaves the choice to render().
    open->setAutoDefault(false);
    connect(open, &QPushButton::clicked, this, [this] { openFile(); });
    inputButtons->addWidget(open);
    inputButtons->addStretch(1);
    parse_ = new QPushButton(importSheetText("Parse"), input);
    parse_->setAutoDefault(false);
    connect(parse_, &QPushButton::clicked, this, [this] { parse(); });
    inputButtons->addWidget(parse_);
    inputLayout->addLayout(inputButtons);
    // The input page must be added first and the preview page second: render() and showsPreview()
    // address them as index 0 and index 1.
    screens_->addWidget(input);

    auto* previewPage = new QWidget(screens_);
    auto* previewLayout = new QVBoxLayout(previewPage);
    previewLayout->setContentsMargins(0, 0, 0, 0);
    previewLayout->setSpacing(0);
    preview_ = new QListWidget(previewPage);
    setAccessibleTexts(*preview_, "Preview");
    preview_->setSelectionMode(QAbstractItemView::NoSelection);
    preview_->setSpacing(2);
    previewLayout->addWidget(preview_, 1);
    previewLayout->addWidget(listtable::divider(previewPage));
    auto* bottom = new QVBoxLayout();
    bottom->setContentsMargins(16, 16, 16, 16);
    bottom->setSpacing(10);
    proxyRow_ = new QWidget(previewPage);
    auto* proxyLayout = new QHBoxLayout(proxyRow_);
    proxyLayout->setContentsMargins(0, 0, 0, 0);
    auto* bind = new QLabel(importSheetText("Bind to proxy:"), proxyRow_);
    bind->setFont(style::callout());
    proxyLayout->addWidget(bind);
    proxy_ = new QComboBox(proxyRow_);
    proxy_->setAccessibleName(importSheetText("Proxy"));
    const auto sections = joinedSections(partitionedByKind(proxies_));
    // Separators take up rows of their own, so a row number is no index into proxies_. With
    // sections of two and one entries the rows are 0, 1, a separator at 2 and the last entry at 3.
    // Each entry therefore carries its id as item data, and both directions of the lookup go
    // through that.
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (i > 0) proxy_->insertSeparator(proxy_->count());
        for (const auto& entry : sections[i]) proxy_->addItem(QString::fromStdString(entry.name), QString::fromStdString(entry.id.uuidString()));
    }
    // The activated signal comes from a user's choice, not from setCurrentIndex(), so the redraw
    // this handler causes does not call it again.
    connect(proxy_, &QComboBox::activated, this, [this](int index) {
        setSelectedProxyID(UUID::fromString(proxy_->itemData(index).toString().toStdString()));
    });
    proxyLayout->addWidget(proxy_);
    noProxies_ = new QLabel(importSheetText("No proxy servers configured"), proxyRow_);
    noProxies_->setFont(style::callout());
    style::setTextColor(*noProxies_, importSheetRed);
    proxyLayout->addWidget(noProxies_);
    proxyLayout->addStretch(1);
    bottom->addWidget(proxyRow_);
    auto* actions = new QHBoxLayout();
    allExist_ = new QLabel(importSheetText("All rules already exist."), previewPage);
    allExist_->setFont(style::caption());
    style::followTextColor(*allExist_, style::secondaryText);
    actions->addWidget(allExist_);
    actions->addStretch(1);
    auto* back = new QPushButton(importSheetText("Back"), previewPage);
    back->setAutoDefault(false);
    connect(back, &QPushButton::clicked, this, [this] { goBack(); });
    actions->addWidget(back);
    import_ = new QPushButton(previewPage);
    import_->setAutoDefault(false);
    connect(import_, &QPushButton::clicked, this, [this] { performImport(); });
    actions->addWidget(import_);
    bottom->addLayout(actions);
    previewLayout->addLayout(bottom);
    screens_->addWidget(previewPage);
    layout->addWidget(screens_, 1);

    // The outbound, chosen once as the sheet is made.
    for (const auto& entry : proxies_) {
        // A default that is not among the offered entries matches nothing here, and the first
        // entry is taken below. With no entries at all the selection stays empty, which blocks the
        // import as soon as a group needs a proxy.
        if (defaultProxyID_ && entry.id == *defaultProxyID_) selectedProxyID_ = entry.id;
    }
    if (!selectedProxyID_ && !proxies_.empty()) selectedProxyID_ = proxies_.front().id;
    render();
}

void RuleImportSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A sheet can be shown more than once, for example after being hidden. The flag keeps the
    // chooser from opening by itself again.
    if (prepared_) return;
    prepared_ = true;
    // The chooser opens over the sheet once it is on screen.
    QTimer::singleShot(0, this, [this] { prepare(); });
}

void RuleImportSheet::prepare() { openFile(); }

void RuleImportSheet::openFile() {
    // A dismissed chooser gives no path and leaves the text and the screen as they were.
    if (const auto path = dialogs_.chooseOpenFile(this, importSheetText("Import Rules"))) loadFile(*path);
}

void RuleImportSheet::setJsonText(const QString& text) { editor_->setPlainText(text); }

QString RuleImportSheet::jsonText() const { return editor_->toPlainText(); }

// Text made of spaces and line breaks counts as empty. parse() does not repeat this test; it is
// what enables the button.
bool RuleImportSheet::canParse() const { return !jsonText().trimmed().isEmpty(); }

void RuleImportSheet::parse() {
    // Cleared first, so a message from an earlier attempt is gone when this one succeeds.
    parseError_.reset();
    // The bytes need a name of their own: the view passed on the next line points into them and
    // would dangle if they were a temporary gone before the decoding.
    const QByteArray bytes = jsonText().toUtf8();
    auto outcome = share_.decodePayload(std::string_view(bytes.constData(), std::size_t(bytes.size())));
    if (auto* error = std::get_if<RuleShareError>(&outcome)) {
        parseError_ = QString::fromStdString(error->userMessage());
    } else {
        parsed_ = std::get<RuleSharePayload>(std::move(outcome));
    }
    render();
}

void RuleImportSheet::loadFile(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return;
    // A file larger than any rule file is refused by the reader anyway; reading stops just past it.
    const QByteArray bytes = file.read(qint64(RuleShareFile::maximumBytes) + 1);
    // A read that fails midway still returns the bytes it got. Without this test a cut-off text
    // would be put into the editor and parsed.
    if (file.error() != QFileDevice::NoError) return;
    // Stateless decoding treats an incomplete character at the end of the bytes as an error
    // instead of keeping it for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder works lazily, when its result is turned into a QString. The type must stay
    // spelled out here, or hasError() would be asked before anything was decoded.
    const QString text = decoder(bytes);
    if (decoder.hasError()) return;
    setJsonText(text);
    parse();
}

// The editor's text and the chosen outbound survive, so the text can be corrected and parsed
// again.
void RuleImportSheet::goBack() {
    parsed_.reset();
    parseError_.reset();
    render();
}

std::vector<SharedRuleGroup> RuleImportSheet::toImport() const {
    if (!parsed_) return {};
    return share_.partition(parsed_->groups, existingRules_).toImport;
}

std::vector<SharedRuleGroup> RuleImportSheet::existing() const {
    if (!parsed_) return {};
    return share_.partition(parsed_->groups, existingRules_).skipped;
}

bool RuleImportSheet::needsProxy() const { return RuleShareService::needsProxy(toImport()); }

void RuleImportSheet::setSelectedProxyID(std::optional<UUID> id) {
    selectedProxyID_ = id;
    render();
}

// The same conditions enable the Import button in render(), so the two must change together. Two
// groups of which one needs a proxy, with none selected, give false; the same two with a selection
// give true.
bool RuleImportSheet::canImport() const {
    if (toImport().empty()) return false;
    return !(needsProxy() && !selectedProxyID_);
}

bool RuleImportSheet::showsPreview() const { return screens_->currentIndex() == 1; }

bool RuleImportSheet::performImport() {
    if (!parsed_ || !canImport()) return false;
    const auto groups = share_.partition(parsed_->groups, existingRules_);
    // The service can fail in two ways, by returning an error or by throwing. Both end up here, so
    // one branch reports them.
    std::optional<QString> failure;
    try {
        if (auto error = share_.importGroups(groups.toImport, configurationID_, selectedProxyID_, container_, environment_.now())) {
            failure = QString::fromStdString(error->userMessage());
        }
    } catch (const std::exception& error) {
        failure = QString::fromStdString(error.what());
    }
    // Leaving here skips the activity entry, the push and accept(), and parsed_ is untouched, so
    // the import can be tried again.
    if (failure) {
        AppAlert* box = makeAlert({QMessageBox::Warning, importSheetText("Import Failed"), *failure, {{importSheetText("OK")}}}, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        alert_ = box;
        // open() returns at once, so the method ends while the box is still up. The box deletes
        // itself when closed, and alert_, a QPointer, then becomes null.
        box->open();
        return false;
    }
    environment_.recordActivity(ActivityLogCategory::rule, "Rules Imported",
                                std::to_string(groups.toImport.size()) + " imported, " + std::to_string(groups.skipped.size()) +
                                    " already there");
    (void)environment_.startPush(ExtensionPush::rules(), container_.mainContext());
    accept();
    return true;
}

void RuleImportSheet::render() {
    parse_->setEnabled(canParse());
    error_->setVisible(parseError_.has_value());
    error_->setText(parseError_.value_or(QString()));
    screens_->setCurrentIndex(parsed_ ? 1 : 0);
    // Return presses the screen's prominent button.
    (parsed_ ? import_ : parse_)->setDefault(true);
    // The input screen needs nothing below. The preview's widgets keep their former contents,
    // unseen, until the next successful parse.
    if (!parsed_) return;
    const auto groups = share_.partition(parsed_->groups, existingRules_);
    // The list is rebuilt on each redraw, also when just the outbound changes; without clearing,
    // the rows would pile up.
    preview_->clear();
    const auto section = [this](const QString& title) {
        auto* item = new QListWidgetItem(title, preview_);
        QFont font = style::caption();
        font.setBold(true);
        item->setFont(font);
        // Without flags a heading is neither enabled nor selectable. The list owns the items that
        // are created with it as their parent.
        item->setFlags(Qt::NoItemFlags);
    };
    if (!groups.toImport.empty()) {
        section(importSheetText("To Import (%1)").arg(groups.toImport.size()));
        for (const auto& group : groups.toImport) new QListWidgetItem(QString::fromStdString(group.name), preview_);
    }
    if (!groups.skipped.empty()) {
        section(importSheetText("Already Exist \u2014 Skipped (%1)").arg(groups.skipped.size()));
        for (const auto& group : groups.skipped) {
            auto* item = new QListWidgetItem(QString::fromStdString(group.name), preview_);
            item->setForeground(style::secondaryText(palette()));
        }
    }
    // Asked of the groups to import alone: when the groups needing a proxy are all skipped ones,
    // the row stays hidden and no selection is required.
    const bool proxyNeeded = RuleShareService::needsProxy(groups.toImport);
    proxyRow_->setVisible(proxyNeeded);
    proxy_->setVisible(!proxies_.empty());
    noProxies_->setVisible(proxies_.empty());
    {
        // Keeps the picker silent while it is set to match the selection. An index of -1 shows no
        // entry, which is also what findData() gives for an id it does not find.
        const QSignalBlocker block(proxy_);
        proxy_->setCurrentIndex(selectedProxyID_ ? proxy_->findData(QString::fromStdString(selectedProxyID_->uuidString())) : -1);
    }
    allExist_->setVisible(groups.toImport.empty());
    import_->setText(importSheetText("Import %1 Rules").arg(groups.toImport.size()));
    import_->setEnabled(!groups.toImport.empty() && !(proxyNeeded && !selectedProxyID_));
}

} // namespace muvelo

/*
 * Builds a window-modal sheet over the group draft its model holds and keeps the two in step.
 * Input handlers pass edits to the model, whose draftChanged signal runs render(), which writes
 * the draft back to the fields and makes the member rows and subscription boxes anew. A latency
 * change takes a shorter way and refreshes only the cells of the rows already there. The
 * rendering_ flag keeps rendered numbers from coming back as edits, while memberFocus_ and
 * sourceFocus_ carry the keyboard focus across a rebuild. The constructor builds the fields,
 * connects them and then renders once, in that order.
 */
#include "app/groups/ProxyGroupFormView.h"

#include "app/proxies/LatencyCell.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/DeclaredLayout.h"
#include "app/uikit/FocusChain.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/RowFocus.h"
#include "app/uikit/SheetFrame.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace muvelo {

namespace {

QString sheetText(const char* english) { return AppLanguage::localizedForCurrentChoice(english); }

// An item's index in kind_ is its index here: buildNameAndKind() adds the items in this order, and
// the activated handler turns the index back into a kind without looking at the item's data.
constexpr std::array<ProxyGroupKind, 4> sheetKinds{ProxyGroupKind::select, ProxyGroupKind::urlTest, ProxyGroupKind::fallback,
                                                   ProxyGroupKind::loadBalance};
// Shared by index between buildKindRows(), which fills strategy_ in this order, and the activated
// handler, which takes the strategy from the same position. render() goes by the item data
// instead.
constexpr std::array<std::pair<ProxyGroupBalanceStrategy, const char*>, 4> sheetStrategies{{
    {ProxyGroupBalanceStrategy::consistentHashing, "Same Host, Same Proxy"},
    {ProxyGroupBalanceStrategy::random, "Random"},
    {ProxyGroupBalanceStrategy::roundRobin, "Round Robin"},
    {ProxyGroupBalanceStrategy::stickySessions, "Same App and Host for 10 Minutes"},
}};

// Declared ahead because the two overloads call each other: a widget leads to its layout, and a
// layout to its widgets.
void collectTabStops(QLayout& layout, std::vector<QWidget*>& stops);

// Adds the widget before whatever it holds, so a container that takes Tab itself comes ahead of
// its contents. Visibility is not tested: a hidden row keeps its place in the chain, and Qt passes
// over it when Tab is pressed.
void collectTabStops(QWidget& widget, std::vector<QWidget*>& stops) {
    if ((widget.focusPolicy() & Qt::TabFocus) != 0) stops.push_back(&widget);
    // A scroll area's content hangs on widget(), not on a layout of the area. Without this branch
    // the walk would end at the sheet's scroll area and miss the form's fields.
    if (auto* scroll = qobject_cast<QScrollArea*>(&widget)) {
        if (scroll->widget() != nullptr) collectTabStops(*scroll->widget(), stops);
    } else if (widget.layout() != nullptr) {
        collectTabStops(*widget.layout(), stops);
    }
}

void collectTabStops(QLayout& layout, std::vector<QWidget*>& stops) {
    for (int i = 0; i < layout.count(); ++i) {
        QLayoutItem* item = layout.itemAt(i);
        // A spacer is neither a widget nor a layout, so it falls through both tests and adds
        // nothing.
        if (QWidget* widget = item->widget()) collectTabStops(*widget, stops);
        else if (QLayout* inner = item->layout()) collectTabStops(*inner, stops);
    }
}

// The range also bounds what render() can show, since setValue() clamps: an interval of 12,000,000
// in the draft reads as 10,000,000 in a field that ends there. The draft keeps its own number,
// because the change arrives while rendering_ is set.
QSpinBox* numberField(int minimum, int maximum, QWidget* parent) {
    auto* field = new QSpinBox(parent);
    field->setRange(minimum, maximum);
    field->setFixedWidth(90);
    field->setAlignment(Qt::AlignRight);
    field->setGroupSeparatorShown(false);
    field->setButtonSymbols(QAbstractSpinBox::NoButtons);
    return field;
}

// A number row's label with its help glyph.
QWidget* numberLabel(const char* title, const char* help, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* label = new QLabel(sheetText(title), box);
    // The untranslated title serves as the object name, so the label can be found whatever
    // language the sheet is in.
    label->setObjectName(title);
    ui::rowOn(box, {label, HelpGlyph::explaining(help, box), ui::stretch(0)}, {ui::flush, 6});
    return box;
}

} // namespace

ProxyGroupFormView::ProxyGroupFormView(std::unique_ptr<ProxyGroupFormModel> model, QString defaultTestURL, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
    setObjectName("ProxyGroupFormView");
    setFixedSize(460, 620);
    setWindowModality(Qt::WindowModal);
    auto* header = new QLabel(model_->title(), this);
    header->setFont(style::headline());
    SheetFrame frame(*this, {header, ui::stretch(0)}, SheetFrame::textDivider);
    // The sheet's size is fixed while the members and subscriptions can be many, so the form
    // scrolls between the header and the buttons. With a resizable widget the body follows the
    // width of the area, which the wrapped message needs.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    QVBoxLayout* form = ui::columnOn(body, {}, {QMargins(16, 12, 16, 12), 12});
    scroll->setWidget(body);
    frame.content(scroll);
    messageRow_ = new QWidget(body);
    messageSymbol_ = symbolLabel("exclamationmark.circle", QColor(Qt::red), 12, messageRow_);
    messageSymbol_->setObjectName("messageSymbol");
    message_ = new QLabel(messageRow_);
    message_->setFont(style::caption());
    message_->setWordWrap(true);
    style::setTextColor(*message_, QColor(Qt::red));
    ui::rowOn(messageRow_, {ui::aligned(messageSymbol_, Qt::AlignTop), ui::grow(message_)}, {ui::flush, 4});
    // A braced list is evaluated from left to right, so the builders run in the order shown.
    // Between them they create the input fields that connectInputs() and render() use without a
    // null test, so both must stay below this call.
    ui::append(*form, {buildNameAndKind(body), buildMembers(body), buildSources(body), buildKindRows(body, defaultTestURL),
                       messageRow_, ui::stretch(0)});

    auto* cancel = new QPushButton(sheetText("Cancel"), this);
    frame.buttons({cancel, ui::stretch(0), save_ = new QPushButton(sheetText("Save"), this)});
    cancel->setShortcut(Qt::Key_Escape);
    save_->setDefault(true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connectInputs();
    connect(model_.get(), &ProxyGroupFormModel::draftChanged, this, &ProxyGroupFormView::render);
    connect(model_.get(), &ProxyGroupFormModel::latencyChanged, this, &ProxyGroupFormView::renderLatency);
    // The first render fills the fields, shows the rows of the draft's kind and sets whether Save
    // is enabled. Until it runs, the selection box and the member and subscription lists are
    // empty.
    render();
}

QFormLayout* ProxyGroupFormView::buildNameAndKind(QWidget* body) {
    auto* main = new QFormLayout();
    name_ = new QLineEdit(body);
    name_->setObjectName("name");
    main->addRow(sheetText("Name"), name_);
    auto* kindRow = new QWidget(body);
    ui::rowOn(kindRow, {ui::grow(kind_ = new QComboBox(kindRow)), new HelpGlyph(
        [] {
            auto* text = new QLabel(ProxyGroupDraft::kindHelp(AppLanguage::currentChoice()));
            text->setFont(style::callout());
            text->setWordWrap(true);
            text->setFixedWidth(300);
            text->setContentsMargins(12, 12, 12, 12);
            return static_cast<QWidget*>(text);
        },
        kindRow)}, {ui::flush, 6});
    // The kind travels as item data so that render() can find its item with findData().
    for (ProxyGroupKind kind : sheetKinds) kind_->addItem(sheetText(ProxyGroupDraft::kindTitle(kind)), static_cast<int>(kind));
    main->addRow(sheetText("Type"), kindRow);
    return main;
}

QGroupBox* ProxyGroupFormView::buildMembers(QWidget* body) {
    auto* box = new QGroupBox(sheetText("Members"), body);
    // Starts empty; renderMembers() fills it on each render.
    members_ = ui::column({}, {.spacing = 4});
    addMember_ = new QToolButton(box);
    addMember_->setText(sheetText("Add Member"));
    addMember_->setIcon(symbolIcon("plus"));
    addMember_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    addMember_->setPopupMode(QToolButton::InstantPopup);
    addMember_->setMenu(new QMenu(addMember_));
    ui::columnOn(box, {members_, ui::aligned(addMember_, Qt::AlignLeft)});
    // The menu is filled each time it is about to open, so it offers what the model allows at that
    // moment. clear() also deletes the actions of the previous opening, since the menu owns them.
    connect(addMember_->menu(), &QMenu::aboutToShow, this, [this] {
        QMenu* menu = addMember_->menu();
        menu->clear();
        const auto add = [this, menu](const ProxyGroupFormModel::Choice& choice) {
            // Copied for the lambda, because the choice belongs to a local list that is gone by
            // the time the user picks an action.
            const OutboundReference reference = choice.reference;
            menu->addAction(choice.name, this, [this, reference] { model_->addMember(reference); });
        };
        const ProxyGroupFormModel::AddMenu offered = model_->addMenu();
        for (std::size_t i = 0; i < offered.sections.size(); ++i) {
            if (i > 0) menu->addSeparator();
            for (const auto& choice : offered.sections[i]) add(choice);
        }
        // Separators stand only between blocks. Two sections followed by the specials get two
        // separators; the specials alone get none, so the menu does not open with a line.
        if (!offered.specials.empty() && !offered.sections.empty()) menu->addSeparator();
        for (const auto& choice : offered.specials) add(choice);
    });
    return box;
}

// The subscriptions whose nodes the group takes, with the filters on the nodes' names.
QWidget* ProxyGroupFormView::buildSources(QWidget* body) {
    // The title row and the frame share this one parent, so renderSources() can hide the whole
    // block at once when there is no subscription to offer.
    sourcesBox_ = new QWidget(body);
    QGroupBox* frame = nullptr;
    ui::columnOn(sourcesBox_, {
        ui::row({new QLabel(sheetText("Subscription Nodes"), sourcesBox_),
                 HelpGlyph::explaining("The group takes the nodes of the subscriptions turned on here, after its own members, and "
                                       "follows them as the subscriptions update. The filters are regular expressions on the "
                                       "nodes' names, such as HK|JP.",
                                       sourcesBox_),
                 ui::stretch(0)},
                {.spacing = 6}),
        frame = new QGroupBox(sourcesBox_),
    }, {ui::flush});
    sources_ = ui::column({});
    keep_ = new QLineEdit(frame);
    leave_ = new QLineEdit(frame);
    for (QLineEdit* field : {keep_, leave_}) {
        field->setFont(style::monospacedBody());
        field->setFixedWidth(220);
        field->setPlaceholderText("HK|JP");
    }
    auto* patterns = new QFormLayout();
    patterns->addRow(sheetText("Keep Nodes Matching"), keep_);
    patterns->addRow(sheetText("Leave Out Nodes Matching"), leave_);
    keep_->setAccessibleName(sheetText("Keep Nodes Matching"));
    leave_->setAccessibleName(sheetText("Leave Out Nodes Matching"));
    nodeCount_ = new QLabel(frame);
    nodeCount_->setFont(style::caption());
    style::followTextColor(*nodeCount_, style::secondaryText);
    ui::columnOn(frame, {sources_, patterns, nodeCount_});
    return sourcesBox_;
}

// The rows of the group's kind; render() shows those the kind has.
QFormLayout* ProxyGroupFormView::buildKindRows(QWidget* body, const QString& defaultTestURL) {
    kindForm_ = new QFormLayout();
    selection_ = new QComboBox(body);
    selection_->setObjectName("selection");
    strategy_ = new QComboBox(body);
    for (const auto& [strategy, title] : sheetStrategies) strategy_->addItem(sheetText(title), static_cast<int>(strategy));
    testURL_ = new QLineEdit(body);
    // Visible while the field is empty, which is how a draft without a test URL is rendered, so
    // the placeholder does not become part of the draft.
    testURL_->setPlaceholderText(defaultTestURL);
    interval_ = numberField(0, 10'000'000, body);
    tolerance_ = numberField(-1'000'000, 10'000'000, body);
    timeout_ = numberField(0, 10'000'000, body);
    notify_ = new QCheckBox(sheetText("Notify When the Member Changes"), body);
    // Their labels carry a help glyph, so they are no buddies of the fields.
    setAccessibleTexts(*interval_, "Interval (s)");
    setAccessibleTexts(*tolerance_, "Tolerance (ms)");
    setAccessibleTexts(*timeout_, "Timeout (ms)");
    // The rows of all kinds are added once and later only shown or hidden, so the fields outlive a
    // change of kind. render() and kindRows() find a row by its field, so the widget given here
    // must be the one they pass.
    kindForm_->addRow(sheetText("Selected"), selection_);
    kindForm_->addRow(sheetText("Strategy"), strategy_);
    kindForm_->addRow(sheetText("Test URL"), testURL_);
    kindForm_->addRow(numberLabel("Interval (s)", "How long a test result stands. A member is tested again the first time the group is used after that.", body), interval_);
    kindForm_->addRow(numberLabel("Tolerance (ms)", "The group moves to another member only when it is faster by more than this.", body), tolerance_);
    kindForm_->addRow(numberLabel("Timeout (ms)", "A member that has not answered the test within this time does not pass it.", body), timeout_);
    kindForm_->addRow(notify_);
    return kindForm_;
}

// The text fields use textEdited and the combo boxes activated, which only the user's actions
// emit, so render() can set them freely. valueChanged and toggled also fire on changes made by
// code, so those handlers test rendering_; otherwise a render would send its own values back to
// the model.
void ProxyGroupFormView::connectInputs() {
    connect(save_, &QPushButton::clicked, this, &ProxyGroupFormView::save);
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) { model_->setName(text.toStdString()); });
    connect(kind_, &QComboBox::activated, this, [this](int index) { model_->setKind(sheetKinds[static_cast<std::size_t>(index)]); });
    connect(selection_, &QComboBox::activated, this, [this](int index) {
        // Item 0 is "First Member", item n is choice n - 1, and a stale selection comes after
        // them. With two choices, index 2 selects choices[1] and index 3 is the stale entry.
        const auto choices = model_->selectionChoices();
        // The missing choice after the offered ones stays as it is.
        if (index > static_cast<int>(choices.size()) && model_->staleSelection()) return;
        // Index 0 means no selection. An index past the choices with no stale entry, possible if
        // the list shrank after the last render, also clears it rather than reading beyond the
        // vector.
        if (index <= 0 || index > static_cast<int>(choices.size())) model_->setSelection(std::nullopt);
        else model_->setSelection(choices[static_cast<std::size_t>(index - 1)].reference);
    });
    connect(strategy_, &QComboBox::activated, this,
            [this](int index) { model_->setBalanceStrategy(sheetStrategies[static_cast<std::size_t>(index)].first); });
    connect(testURL_, &QLineEdit::textEdited, this, [this](const QString& text) { model_->setTestURL(text.toStdString()); });
    connect(keep_, &QLineEdit::textEdited, this, [this](const QString& text) { model_->setNodeFilter(text.toStdString()); });
    connect(leave_, &QLineEdit::textEdited, this, [this](const QString& text) { model_->setNodeExcludeFilter(text.toStdString()); });
    connect(interval_, &QSpinBox::valueChanged, this, [this](int value) { if (!rendering_) model_->setIntervalSeconds(value); });
    connect(tolerance_, &QSpinBox::valueChanged, this, [this](int value) { if (!rendering_) model_->setToleranceMilliseconds(value); });
    connect(timeout_, &QSpinBox::valueChanged, this, [this](int value) { if (!rendering_) model_->setTimeoutMilliseconds(value); });
    connect(notify_, &QCheckBox::toggled, this, [this](bool on) { if (!rendering_) model_->setNotifiesOnChange(on); });
}

ProxyGroupFormView::~ProxyGroupFormView() = default;

void ProxyGroupFormView::save() {
    // Asks the model again instead of relying on the button, whose enabled state dates from the
    // last render.
    if (!model_->canSave()) return;
    // Only a successful save closes the sheet. On failure it stays open, so the user can read the
    // message and try again.
    if (model_->save()) accept();
}

// Brings every field in line with the draft, whichever setter changed it. rendering_ must stay set
// from the first field to the last, since the spin boxes and the notify box report each value set
// here.
void ProxyGroupFormView::render() {
    rendering_ = true;
    const ProxyGroupDraft& draft = model_->draft();
    const ProxyGroupSettings& s = draft.settings;
    // Written only when it differs: setText() moves the cursor to the end and drops the undo
    // history, which would disturb someone typing in the middle of the name. The test URL and the
    // two filters are handled the same way.
    if (name_->text().toStdString() != draft.name) name_->setText(QString::fromStdString(draft.name));
    kind_->setCurrentIndex(kind_->findData(static_cast<int>(s.kind)));
    strategy_->setCurrentIndex(strategy_->findData(static_cast<int>(s.balanceStrategy)));
    const QString url = QString::fromStdString(s.testURL.value_or(""));
    if (testURL_->text() != url) testURL_->setText(url);
    interval_->setValue(static_cast<int>(s.intervalSeconds));
    tolerance_->setValue(static_cast<int>(s.toleranceMilliseconds));
    timeout_->setValue(static_cast<int>(s.timeoutMilliseconds));
    notify_->setChecked(s.notifiesOnChange);

    selection_->clear();
    selection_->addItem(sheetText("First Member"));
    // Stays 0, the "First Member" item, when the draft has no selection, as an empty optional
    // equals no reference. A match at choices[1] gives 2, because that first item shifts the
    // others by one.
    int chosen = 0;
    const auto choices = model_->selectionChoices();
    for (std::size_t i = 0; i < choices.size(); ++i) {
        selection_->addItem(choices[i].name);
        if (s.selection == choices[i].reference) chosen = static_cast<int>(i) + 1;
    }
    // Shown as what it is rather than as "First Member", which the group does not use yet.
    if (const auto stale = model_->staleSelection()) {
        selection_->addItem(stale->name);
        chosen = selection_->count() - 1;
    }
    selection_->setCurrentIndex(chosen);

    // setRowVisible() finds the row by its field and hides the label with it. A URL test group
    // shows the test URL, interval, tolerance, timeout and notify rows; a load balancing group
    // shows strategy, test URL, interval and timeout; a select group shows just the selection.
    kindForm_->setRowVisible(selection_, model_->showsSelection());
    kindForm_->setRowVisible(strategy_, model_->showsStrategy());
    kindForm_->setRowVisible(testURL_, model_->showsTestRows());
    kindForm_->setRowVisible(interval_, model_->showsTestRows());
    kindForm_->setRowVisible(tolerance_, model_->showsTolerance());
    kindForm_->setRowVisible(timeout_, model_->showsTestRows());
    kindForm_->setRowVisible(notify_, model_->showsNotify());

    renderMembers();
    renderSources();
    // Rows made again come last in the focus chain; Tab follows the sheet as laid out.
    orderTabsAsLaidOut(*this);
    const auto message = model_->message();
    messageRow_->setVisible(message.has_value());
    message_->setVisible(message.has_value());
    message_->setText(message.value_or(QString()));
    save_->setEnabled(model_->canSave());
    addMember_->setEnabled(!model_->addMenu().isEmpty());
    // Member rows and subscription boxes are made anew on each change and would join the focus chain
    // at its end: the chain follows the layout instead.
    std::vector<QWidget*> stops;
    collectTabStops(*layout(), stops);
    // Each call places the second widget right after the first, so the pairs must run in order: A,
    // B, C gives A-B and then B-C. With fewer than two stops there is nothing to link.
    for (std::size_t i = 1; i < stops.size(); ++i) QWidget::setTabOrder(stops[i - 1], stops[i]);
    rendering_ = false;
}

void ProxyGroupFormView::renderMembers() {
    while (QLayoutItem* item = members_->takeAt(0)) {
        // Out of sight at once: until the event loop deletes it, a row kept showing would still take Tab.
        if (QWidget* widget = item->widget()) {
            widget->hide();
            // The rebuild can run inside the click of a button in the very row being dropped.
            // Deleting the row at once would destroy the sender and the lambda still running, so
            // that waits for the event loop.
            widget->deleteLater();
        }
        // takeAt() hands the layout item to the caller, and the item does not own its widget, so
        // the two are disposed of separately.
        delete item;
    }
    const auto& members = model_->draft().settings.members;
    if (members.empty()) {
        auto* none = new QLabel(sheetText("No members yet."));
        none->setObjectName("noMembers");
        style::followTextColor(*none, style::secondaryText);
        members_->addWidget(none);
    }
    // The old cells are about to be deleted with their rows. The list is emptied before the new
    // rows are made and then filled in member order, so that memberLatency_[i] belongs to
    // members[i].
    memberLatency_.clear();
    const QColor secondary = style::secondaryText(palette());
    for (std::size_t i = 0; i < members.size(); ++i) {
        auto* row = new QWidget();
        // refocusMember() counts rows by this name, which keeps the "No members yet." label out of
        // the count.
        row->setObjectName("memberRow");
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        const char* symbolName = model_->memberSymbol(members[i]);
        auto* symbol = symbolLabel(symbolName, secondary, 14, row);
        symbol->setObjectName("memberSymbol");
        // A drawn symbol no longer tells its name, so the name is kept as a property for
        // memberSymbols() to read.
        symbol->setProperty("symbol", QString::fromUtf8(symbolName));
        symbol->setFixedWidth(16);
        layout->addWidget(symbol);
        // A member's name may come from a subscription: shown as typed.
        auto* name = new QLabel(row);
        name->setTextFormat(Qt::PlainText);
        name->setText(model_->memberName(members[i]));
        name->setObjectName("memberName");
        layout->addWidget(name, 1);
        auto* latency = new LatencyCell(row);
        latency->setFixedWidth(104);
        memberLatency_.push_back(latency);
        layout->addWidget(latency);
        // Captures the row and its layout by reference, which holds because it is called only
        // within this pass of the loop. The click actions outlive the pass and therefore capture
        // the index by value. An invalid color means the symbol's ordinary icon.
        const auto button = [&](const char* buttonSymbol, const char* objectName, const char* help, bool enabled, const QColor& color,
                                auto action) {
            auto* b = new QToolButton(row);
            b->setObjectName(objectName);
            b->setIcon(color.isValid() ? QIcon(symbolPixmap(buttonSymbol, color, 16)) : symbolIcon(buttonSymbol));
            b->setToolTip(sheetText(help));
            b->setAccessibleName(sheetText(help));
            b->setEnabled(enabled);
            b->setAutoRaise(true);
            connect(b, &QToolButton::clicked, this, action);
            layout->addWidget(b);
        };
        // The focus follows the member a key moved, so that the key moves it on.
        button("chevron.up", "moveUp", "Move Up", i > 0, QColor(), [this, i] {
            // Set before the move, because the render that draftChanged starts reads it in
            // refocusMember() while moveMember() is still running, and cleared afterwards so that
            // later renders leave the focus alone. The button is disabled in row 0, so i - 1 does
            // not wrap.
            memberFocus_ = {i - 1, "moveUp"};
            model_->moveMember(i, -1);
            memberFocus_.reset();
        });
        button("chevron.down", "moveDown", "Move Down", i + 1 < members.size(), QColor(), [this, i] {
            memberFocus_ = {i + 1, "moveDown"};
            model_->moveMember(i, 1);
            memberFocus_.reset();
        });
        button("minus.circle", "removeMember", "Remove", true, QColor(255, 59, 48, 204), [this, i] {
            // The same index now means the member that moves up into the gap: after row 1 of three
            // is removed, the focus goes to what was row 2.
            memberFocus_ = {i, "removeMember"};
            model_->removeMember(i);
            memberFocus_.reset();
        });
        members_->addWidget(row);
    }
    renderLatency();
    refocusMember();
}

// Does nothing unless a row's button started this render, so typing in a field or changing the
// kind does not pull the focus into the member list. With no rows left, the focus goes to Add
// Member.
void ProxyGroupFormView::refocusMember() {
    if (!memberFocus_) return;
    std::vector<QWidget*> rows;
    for (int i = 0; i < members_->count(); ++i) {
        if (QWidget* row = members_->itemAt(i)->widget(); row && row->objectName() == "memberRow") rows.push_back(row);
    }
    if (rows.empty()) {
        addMember_->setFocus(Qt::OtherFocusReason);
        return;
    }
    // The button pressed when it still works there (the last member goes no lower), else the row's next,
    // never Remove in its place.
    const RowFocusPlace place = RowFocusPlace{memberFocus_->first, memberFocus_->second, false}.within(rows.size());
    // Removing the last of three members leaves the note at row 2 with only rows 0 and 1 present,
    // so the index must come from the place fitted to the row count, not from memberFocus_ itself.
    QWidget* row = rows[place.row];
    place.restore({row}, {}, row->findChild<QToolButton*>("removeMember"));
}

// Runs at the end of each member rebuild and on its own for latencyChanged, where it updates the
// cells in place and so leaves the rows and the focus as they are. The loop stops at the shorter
// of the two lists, so neither is read past its end.
void ProxyGroupFormView::renderLatency() {
    const auto& members = model_->draft().settings.members;
    for (std::size_t i = 0; i < memberLatency_.size() && i < members.size(); ++i) {
        const auto reading = model_->memberLatency(members[i]);
        // No reading, no cell.
        memberLatency_[i]->setVisible(reading.has_value());
        memberLatency_[i]->setReading(reading);
    }
}

std::vector<QString> ProxyGroupFormView::memberSymbols() const {
    std::vector<QString> symbols;
    for (int i = 0; i < members_->count(); ++i) {
        if (QWidget* row = members_->itemAt(i)->widget()) {
            // findChild() looks below the row, not at the row itself, so the "No members yet."
            // label yields nothing and an empty group gives an empty list.
            if (auto* symbol = row->findChild<QLabel*>("memberSymbol")) symbols.push_back(symbol->property("symbol").toString());
        }
    }
    return symbols;
}

void ProxyGroupFormView::renderSources() {
    while (QLayoutItem* item = sources_->takeAt(0)) {
        // Out of sight at once: until the event loop deletes it, a row kept showing would still take Tab.
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    const auto subscriptions = model_->sourceSubscriptions();
    sourcesBox_->setVisible(!subscriptions.empty());
    const auto& chosen = model_->draft().settings.subscriptionSources;
    for (const OutboundDirectory::Entry& entry : subscriptions) {
        auto* box = new QCheckBox(QString::fromStdString(entry.name));
        box->setIcon(symbolIcon("tray.and.arrow.down"));
        // Set before the connection below, so ticking a box that is already chosen does not call
        // setSource() and start another render.
        box->setChecked(std::find(chosen.begin(), chosen.end(), entry.id) != chosen.end());
        const UUID id = entry.id;
        connect(box, &QCheckBox::toggled, this, [this, id](bool on) {
            // Noted for the render that setSource() sets off: this box is replaced during that
            // call, and its successor recognizes itself by the subscription's id. An id still fits
            // if the order of the list changes, where an index would not.
            sourceFocus_ = id;
            model_->setSource(id, on);
            sourceFocus_.reset();
        });
        sources_->addWidget(box);
        if (sourceFocus_ == id) {
            // A widget added to a layout is shown only once the event loop runs again, so the box
            // is shown here before it takes the focus.
            box->show();
            box->setFocus(Qt::OtherFocusReason);
        }
    }
    const ProxyGroupSettings& s = model_->draft().settings;
    const QString keep = QString::fromStdString(s.nodeFilter.value_or(""));
    const QString leave = QString::fromStdString(s.nodeExcludeFilter.value_or(""));
    if (keep_->text() != keep) keep_->setText(keep);
    if (leave_->text() != leave) leave_->setText(leave);
    nodeCount_->setVisible(!s.subscriptionSources.empty());
    nodeCount_->setText(sheetText("%1 nodes from subscriptions").arg(model_->nodeCount()));
}

// Lists the rows now shown, in form order and by their English titles rather than the translated
// labels, so the result does not depend on the language.
QStringList ProxyGroupFormView::kindRows() const {
    QStringList rows;
    const std::array<std::pair<QWidget*, const char*>, 7> all{{{selection_, "Selected"},
                                                               {strategy_, "Strategy"},
                                                               {testURL_, "Test URL"},
                                                               {interval_, "Interval (s)"},
                                                               {tolerance_, "Tolerance (ms)"},
                                                               {timeout_, "Timeout (ms)"},
                                                               {notify_, "Notify When the Member Changes"}}};
    for (const auto& [widget, title] : all) {
        if (kindForm_->isRowVisible(widget)) rows << title;
    }
    return rows;
}

// Reads the names from the labels on the sheet, not from the draft, so it gives what the last
// render put there, in row order. The placeholder for an empty group has no such child and is left
// out.
QStringList ProxyGroupFormView::memberRows() const {
    QStringList names;
    for (int i = 0; i < members_->count(); ++i) {
        if (QWidget* row = members_->itemAt(i)->widget()) {
            if (auto* name = row->findChild<QLabel*>("memberName")) names << name->text();
        }
    }
    return names;
}

} // namespace muvelo

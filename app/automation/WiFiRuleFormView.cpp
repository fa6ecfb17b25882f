/*
 * Shows the rule form as a window-modal sheet and turns clicks and typing into calls on the model.
 * The constructor builds the fixed widgets once without texts; render() then fills in every text,
 * visibility and enabled state from the model. Each changed() signal runs render() again, so
 * handlers update the model and leave the widgets alone. The configuration rows are the exception
 * to the fixed widgets: they are thrown away and rebuilt on each render, which is why focus and
 * tab order are restored there.
 */
#include "app/automation/WiFiRuleFormView.h"

#include "app/automation/AutomationSymbol.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/DeclaredLayout.h"
#include "app/uikit/FocusChain.h"
#include "app/uikit/SheetFrame.h"
#include "app/uikit/Style.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace muvelo {

namespace {

// Looked up on each call and not kept, so a render after a language change picks up the new texts.
QString formText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

QString messageText(const WiFiRuleFormModel::Message& message) {
    // The text is translated before the argument goes in, because the lookup key contains the bare
    // %1. With the argument Office, the text Already assigned to "%1" ends in "Office".
    QString text = formText(message.text);
    if (message.argument) text = text.arg(QString::fromStdString(*message.argument));
    return text;
}

const QColor formOrange(255, 149, 0);
const QColor formGreen(52, 199, 89);

QFrame* formDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    QPalette palette = line->palette();
    palette.setColor(QPalette::WindowText, style::separator(palette));
    line->setPalette(palette);
    return line;
}

// The control-background box of the form's two sections.
class FormBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(style::controlBackground(palette()));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
};

// One configuration of the list: the whole row takes the click.
class ConfigurationRow : public QPushButton {
public:
    // A row is built for one fixed selection state: icons, colours and fill are settled here.
    // Showing another selection takes new rows, which render() makes.
    ConfigurationRow(const AutomationConfigurationChoice& choice, bool selected, QWidget* parent)
        : QPushButton(parent), selected_(selected) {
        // render() reads this name and the id property back to find which row had the keyboard
        // focus.
        setObjectName("configurationRow");
        setProperty("configurationID", QString::fromStdString(choice.id.uuidString()));
        setCheckable(true);
        setChecked(selected);
        setFlat(true);
        setAccessibleName(QString::fromStdString(choice.name));
        const QColor accent = style::accent(palette());
        QColor secondary = style::secondaryText(palette());
        QColor faded = secondary;
        faded.setAlphaF(0.5);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 8, 12, 8);
        row->setSpacing(10);
        row->addWidget(new AutomationSymbol(selected ? "checkmark.circle.fill" : "circle", selected ? accent : faded, 14, this));
        row->addWidget(new AutomationSymbol(choice.icon, selected ? accent : secondary, 12, this));
        auto* name = new QLabel(QString::fromStdString(choice.name), this);
        name->setFont(style::callout());
        if (!selected) style::setTextColor(*name, secondary);
        // Without this the label would be the target of the click instead of the button around it.
        name->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(name);
        if (choice.isActive) {
            auto* badge = new QLabel(formText("Active"), this);
            badge->setObjectName("activeBadge");
            QFont font = style::caption();
            font.setPointSizeF(font.pointSizeF() * 0.9);
            badge->setFont(font);
            badge->setContentsMargins(6, 1, 6, 1);
            badge->setStyleSheet("QLabel { color: rgb(52,199,89); background: rgba(52,199,89,38); border-radius: 7px; }");
            badge->setAttribute(Qt::WA_TransparentForMouseEvents);
            row->addWidget(badge);
        }
        row->addStretch(1);
        // A push button's size hint comes from its own text and icon, not from a layout placed
        // inside it, so the height is set by hand. render() also adds up these minimum heights to
        // size the list.
        setMinimumHeight(row->sizeHint().height());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // The base class is not called, so no button frame is drawn: an unselected row paints
        // nothing itself and shows only its child widgets.
        if (!selected_) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = style::accent(palette());
        fill.setAlphaF(0.08);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
    }

private:
    bool selected_;
};

QLabel* sectionTitle(QWidget* parent) {
    auto* label = new QLabel(parent);
    QFont font = style::callout();
    font.setWeight(QFont::Medium);
    label->setFont(font);
    return label;
}

} // namespace

WiFiRuleFormView::WiFiRuleFormView(std::unique_ptr<WiFiRuleFormModel> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
    setObjectName("WiFiRuleFormView");
    setWindowModality(Qt::WindowModal);
    setFixedWidth(420);
    header_ = new QLabel(this);
    header_->setFont(style::headline());
    SheetFrame frame(*this, {header_, ui::stretch()}, formDivider);
    auto* body = new QWidget(this);
    // Elements of a braced list are evaluated from left to right, so the widgets are created, and
    // the members assigned, in the order they are written.
    ui::columnOn(body, {
        networkTitle_ = sectionTitle(body),
        buildNetworkBox(body),
        ui::space(8),
        configurationTitle_ = sectionTitle(body),
        buildConfigurationList(body),
    }, {QMargins(20, 20, 20, 20), 8});
    // As tall as its rows: the sheet takes the height it needs.
    frame.content({ui::Item(body)});
    frame.buttons({cancel_ = new QPushButton(this), ui::stretch(), add_ = new QPushButton(this)});
    cancel_->setObjectName("cancelRule");
    // A dialog makes an auto-default button the default one while it has focus. Turning that off
    // leaves Add as the button that Return presses from the name field.
    cancel_->setAutoDefault(false);
    add_->setObjectName("addRule");
    add_->setDefault(true);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(add_, &QPushButton::clicked, this, [this] {
        // On false the sheet stays open; a failure that has a reason arrives through changed() and
        // is drawn by render().
        if (model_->saveRule()) accept();
    });

    // Connected and called only after all widgets exist, since render() uses them without null
    // checks.
    connect(model_.get(), &WiFiRuleFormModel::changed, this, &WiFiRuleFormView::render);
    render();
}

// The current network's row, the name field and the warning under it, in one box.
QWidget* WiFiRuleFormView::buildNetworkBox(QWidget* body) {
    auto* box = new FormBox(body);
    currentRow_ = new QWidget(box);
    currentRow_->setObjectName("currentNetworkRow");
    // The divider is inside currentRow_, so hiding the row when no network is known removes the
    // line as well.
    ui::columnOn(currentRow_, {
        ui::row({new AutomationSymbol("wifi", formGreen, 12, currentRow_), currentName_ = new QLabel(currentRow_), ui::stretch(),
                 useCurrent_ = new QPushButton(currentRow_)},
                {QMargins(12, 8, 12, 8), 8}),
        ui::row({formDivider(currentRow_)}, {QMargins(12, 0, 0, 0)}),
    }, {ui::flush, 0});
    QFont mediumCaption = style::caption();
    mediumCaption.setWeight(QFont::Medium);
    currentName_->setFont(mediumCaption);
    useCurrent_->setObjectName("useCurrentNetwork");
    useCurrent_->setFont(style::caption());
    useCurrent_->setDefault(false);
    // As with Cancel, this button must not take over the default role from Add.
    useCurrent_->setAutoDefault(false);
    connect(useCurrent_, &QPushButton::clicked, this, [this] { model_->useCurrentNetwork(); });

    auto* fieldHolder = new QWidget(box);
    ui::rowOn(fieldHolder, {field_ = new QLineEdit(fieldHolder)}, {QMargins(12, 10, 12, 10)});
    field_->setObjectName("wifiNameField");
    // textEdited fires for the user's edits but not for setText(), so the text that render()
    // writes does not come back as input.
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) { model_->setSSIDInput(text.toStdString()); });

    warningRow_ = new QWidget(box);
    warningRow_->setObjectName("wifiNameWarning");
    ui::rowOn(warningRow_, {
        ui::aligned(new AutomationSymbol("exclamationmark.triangle.fill", formOrange, 11, warningRow_), Qt::AlignTop),
        ui::grow(warning_ = new QLabel(warningRow_)),
    }, {QMargins(12, 0, 12, 8), 6});
    warning_->setObjectName("wifiNameWarningText");
    warning_->setFont(style::caption());
    warning_->setWordWrap(true);
    style::setTextColor(*warning_, formOrange);
    ui::columnOn(box, {currentRow_, fieldHolder, warningRow_}, {ui::flush, 0});
    return box;
}

// The configurations' box, filled by render().
QScrollArea* WiFiRuleFormView::buildConfigurationList(QWidget* body) {
    listScroll_ = new QScrollArea(body);
    // Lets the box follow the width of the scroll area instead of staying at its own size.
    listScroll_->setWidgetResizable(true);
    listScroll_->setFrameShape(QFrame::NoFrame);
    listScroll_->setMaximumHeight(240);
    auto* listBox = new FormBox(listScroll_);
    list_ = ui::columnOn(listBox, {}, {QMargins(4, 4, 4, 4), 4});
    listScroll_->setWidget(listBox);
    listScroll_->viewport()->setAutoFillBackground(false);
    return listScroll_;
}

WiFiRuleFormView::~WiFiRuleFormView() = default;

void WiFiRuleFormView::showEvent(QShowEvent* event) {
    // Preselecting emits changed(), so the rows are rendered with their selection before the base
    // class handles the event. It runs on each show event and replaces the current selection.
    model_->preselectConfiguration();
    QDialog::showEvent(event);
}

void WiFiRuleFormView::changeEvent(QEvent* event) {
    // All translated texts are set in render(), so a language change needs nothing else.
    if (event->type() == QEvent::LanguageChange) render();
    QDialog::changeEvent(event);
}

void WiFiRuleFormView::render() {
    setWindowTitle(formText("Add Wi-Fi Network"));
    header_->setText(formText("Add Wi-Fi Network"));
    networkTitle_->setText(formText("Wi-Fi Network"));
    configurationTitle_->setText(formText("Configuration to Activate"));
    const auto network = model_->currentNetwork();
    currentRow_->setVisible(network.has_value());
    if (network) currentName_->setText(QString::fromStdString(*network));
    useCurrent_->setText(formText("Use Current Network"));
    useCurrent_->setEnabled(model_->canUseCurrentNetwork());
    field_->setPlaceholderText(formText("Enter Wi-Fi name"));
    field_->setAccessibleName(formText("Wi-Fi Network"));
    const QString typed = QString::fromStdString(model_->ssidInput());
    // setText() moves the cursor to the end. Writing only on a difference keeps the cursor in
    // place while someone types in the middle of the name.
    if (field_->text() != typed) field_->setText(typed);
    // A failed save says why; otherwise the name check's warning.
    std::optional<WiFiRuleFormModel::Message> shown = model_->saveFailure();
    if (!shown) shown = model_->validationMessage();
    warningRow_->setVisible(shown.has_value());
    warning_->setText(shown ? messageText(*shown) : QString());

    // The keyboard stays on the configuration it was on: the rows are made anew below.
    QVariant focusedRow;
    // focusWidget() also names a child that would get the focus once the window is active, hence
    // the hasFocus() test. The id must be read before the loop below removes the rows.
    if (QWidget* focused = focusWidget(); focused != nullptr && focused->objectName() == "configurationRow" && focused->hasFocus()) {
        focusedRow = focused->property("configurationID");
    }
    // takeAt() hands over the layout item but not its widget, so the two are disposed of
    // separately. The stretch at the end has no widget and is just deleted.
    while (QLayoutItem* item = list_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Gone at once for lookups; deleted once the signal that may be running in it returns.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    int listHeight = 8; // the list's insets
    for (const auto& c : model_->configurations()) {
        auto* row = new ConfigurationRow(c, model_->selectedConfigID() == c.id, list_->parentWidget());
        // Copied for the lambda, because c refers into a vector that reload() replaces while the
        // row may still exist.
        const UUID id = c.id;
        connect(row, &QPushButton::clicked, this, [this, id] { model_->selectConfiguration(id); });
        list_->addWidget(row);
        if (focusedRow.isValid() && row->property("configurationID") == focusedRow) {
            // A newly added child is not visible yet; showing it first lets it take the focus at
            // once.
            row->show();
            row->setFocus(Qt::OtherFocusReason);
        }
        // Each row after the first adds the 4 point gap. Three rows of 30 give 8 + 30 + 34 + 34 =
        // 106; ten give 344, which is cut to 240 below.
        listHeight += row->minimumHeight() + (list_->count() > 1 ? 4 : 0);
    }
    list_->addStretch(1);
    // The rows are made again after the buttons below them.
    orderTabsAsLaidOut(*this);
    // The list is as tall as its rows, up to 240 points; then it scrolls.
    listScroll_->setFixedHeight(std::min(240, std::max(listHeight, 40)));
    cancel_->setText(formText("Cancel"));
    add_->setText(formText("Add"));
    // Asked again on each render, since both the name and the selection decide it.
    add_->setEnabled(model_->canSave());
    // Comes last, once the warning row, network row and list height are settled, so the sheet
    // grows or shrinks to fit. Its width stays fixed.
    adjustSize();
}

} // namespace muvelo

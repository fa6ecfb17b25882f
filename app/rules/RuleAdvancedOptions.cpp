/*
 * Builds a card of Qt widgets once, in the constructor, and from then on only refreshes it from
 * the model. Input runs one way, from the header's click and the two editors' textChanged into the
 * model's setters; state runs back the other way in render(), which sets texts, marks and
 * visibility. Nothing here calls render() after passing input on, so a change shows only when the
 * owner calls it. The constructor leaves the labels empty, so a first render() is needed before
 * the card reads properly.
 */
#include "app/rules/RuleAdvancedOptions.h"

#include "app/rules/RuleFormModel.h"
#include "app/rules/RuleFormParts.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/DeclaredLayout.h"
#include "app/uikit/FormTextField.h"
#include "app/uikit/Symbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <vector>

namespace muvelo {

namespace {

QString optionText(const char* key) { return AppLanguage::localizedForCurrentChoice(key); }

} // namespace

// The connections capture `this` and end only with `context` or the sending widget, so this object
// must stay alive as long as either can still deliver a signal. `content` becomes the Qt parent of
// the card and so owns every widget made here; the members are plain pointers into that tree.
RuleAdvancedOptions::RuleAdvancedOptions(RuleFormModel& model, QWidget& content, QVBoxLayout& stack, QObject& context,
                                         QMargins rowPadding)
    : model_(model) {
    box_ = ruleform::roundedCard(&content, "advancedOptions");
    header_ = new QToolButton(box_);
    header_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header_->setAutoRaise(true);
    QObject::connect(header_, &QToolButton::clicked, &context,
                     [this] { model_.setAdvancedOptionsExpanded(!model_.advancedOptionsExpanded()); });
    // All that folds away lives under this one widget, so render() hides the filters and notes
    // with a single setVisible.
    body_ = new QWidget(box_);
    QWidget* body = body_;
    // The members are assigned inside the braced list, which C++ evaluates left to right, so the
    // widgets are created in the order they are listed. The two frames are still empty here; they
    // must exist before the note calls below fill them.
    ui::columnOn(body, {hostsLabel_ = new QLabel(body), hosts_ = new LinesEditor(3, 8, body), hostsExample_ = ruleform::caption(body),
                        portsLabel_ = new QLabel(body), ports_ = new LinesEditor(2, 4, body), portsExample_ = ruleform::caption(body),
                        defaultTrafficBox_ = new QFrame(body), dnsBox_ = new QFrame(body)},
                 {QMargins(0, 8, 0, 0), 4});
    // The style sheets in render() select by this name (#targetHosts, and #targetPorts for the
    // other field), so a rename on one side only would lose the red border of a malformed filter.
    hosts_->setObjectName("targetHosts");
    hosts_->editor().setFont(QFont("monospace"));
    setAccessibleTexts(hosts_->editor(), "Target Hosts");
    ports_->setObjectName("targetPorts");
    ports_->editor().setFont(QFont("monospace"));
    setAccessibleTexts(ports_->editor(), "Target Ports");
    // The filters take lines, never a typed tab: Tab moves on through the form, so the keyboard reaches Save.
    hosts_->editor().setTabChangesFocus(true);
    ports_->editor().setTabChangesFocus(true);
    // Each note: its symbol at the top of its text, on a tint of the symbol's colour.
    const auto note = [](QFrame* box, const char* name, const char* symbol, const QColor& tint, double opacity,
                         std::vector<QLabel*> texts) {
        // The sheet's selector is this object name. A label is a QFrame too, so a selector by type
        // would also tint the texts inside the note.
        box->setObjectName(name);
        box->setStyleSheet(QStringLiteral("#%1 { background: rgba(%2,%3,%4,%5); border-radius: 6px; }")
                               .arg(name).arg(tint.red()).arg(tint.green()).arg(tint.blue()).arg(opacity));
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(8, 8, 8, 8);
        row->setSpacing(6);
        row->addWidget(symbolLabel(symbol, tint, 12, box), 0, Qt::AlignTop);
        auto* lines = new QVBoxLayout();
        lines->setSpacing(2);
        for (QLabel* text : texts) lines->addWidget(text);
        // The stretch of 1 gives the text all the spare width, while the symbol, added with 0,
        // keeps its own.
        row->addLayout(lines, 1);
    };
    // The captions are created in the argument list with the box as parent, and their members set
    // on the way, so render() can fill in the texts later.
    note(defaultTrafficBox_, "defaultTrafficNote", "info.circle.fill", QColor(255, 149, 0), 0.08,
         {defaultTrafficNote_ = ruleform::caption(defaultTrafficBox_)});
    note(dnsBox_, "dnsNote", "lock.shield", QColor(0, 122, 255), 0.06,
         {dnsNote_ = ruleform::caption(dnsBox_), dnsDetail_ = ruleform::caption(dnsBox_)});
    // Starts from the caption's own font, so only the weight differs and the size stays that of
    // the detail line below it.
    QFont medium = dnsNote_->font();
    medium.setWeight(QFont::Medium);
    dnsNote_->setFont(medium);
    dnsNote_->setForegroundRole(QPalette::WindowText);
    // Each change hands over the field's whole text as UTF-8, not just the edit. With `context` as
    // receiver the connection is cut when the sheet is destroyed.
    QObject::connect(hosts_, &LinesEditor::textChanged, &context, [this](const QString& t) { model_.setTargetHosts(t.toStdString()); });
    QObject::connect(ports_, &LinesEditor::textChanged, &context, [this](const QString& t) { model_.setTargetPorts(t.toStdString()); });
    // The header's mark that a filter is set, seen with the box folded too.
    auto* header = new QWidget(box_);
    // The button was made as a child of the box; it moves into this row so the dot can sit right
    // beside it, with the stretch at the end holding both to the left. The row is outside the
    // folding body, which is why the dot stays visible.
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(4);
    header_->setParent(header);
    headerRow->addWidget(header_);
    dot_ = new QLabel(header);
    dot_->setObjectName("advancedOptionsDot");
    // A 6 by 6 label with a corner radius of 3 is drawn as a circle.
    dot_->setFixedSize(6, 6);
    dot_->setStyleSheet(QStringLiteral("#advancedOptionsDot { background: palette(highlight); border-radius: 3px; }"));
    headerRow->addWidget(dot_);
    headerRow->addStretch(1);
    ui::columnOn(box_, {header, body_}, {rowPadding, 0});
    stack.addWidget(box_);
}

// May be called any number of times: it adds no widgets or connections, and sets everything again
// from the model, even while the card is hidden, so the card is current when it reappears.
void RuleAdvancedOptions::render() {
    RuleFormModel& m = model_;
    box_->setVisible(m.showsAdvancedOptions());
    header_->setText(optionText("Advanced Options"));
    dot_->setVisible(m.hasFilterText());
    header_->setArrowType(m.advancedOptionsExpanded() ? Qt::DownArrow : Qt::RightArrow);
    body_->setVisible(m.advancedOptionsExpanded());
    // Texts the model changed itself (a prefix empties both) reach the fields; typing is left alone.
    if (hosts_->text().toStdString() != m.targetHosts()) hosts_->setText(QString::fromStdString(m.targetHosts()));
    // The comparison matters: setting the text on each call would rewrite the field under the
    // user's cursor while they type.
    if (ports_->text().toStdString() != m.targetPorts()) ports_->setText(QString::fromStdString(m.targetPorts()));
    hostsLabel_->setText(optionText("Target Hosts"));
    hosts_->setPrompt(optionText("Any"));
    hosts_->setAccessibleName(optionText("Target Hosts"));
    hosts_->setProperty("malformed", m.hostsAreMalformed());
    // The empty sheet in the other case takes the border away again once the text is well formed.
    hosts_->setStyleSheet(m.hostsAreMalformed() ? "#targetHosts { border: 1px solid #dc3545; }" : "");
    // Only the lead-in is translated; the sample is filter syntax and reads the same in each
    // language.
    hostsExample_->setText(optionText("Example: ") + "*.example.com, 10.0.0.0/8, 10.1.0.0-10.5.255.255, -ads.example.com");
    portsLabel_->setText(optionText("Target Ports"));
    ports_->setPrompt(optionText("Any"));
    ports_->setAccessibleName(optionText("Target Ports"));
    ports_->setProperty("malformed", m.portsAreMalformed());
    ports_->setStyleSheet(m.portsAreMalformed() ? "#targetPorts { border: 1px solid #dc3545; }" : "");
    portsExample_->setText(optionText("Example: ") + "80, 443, 8000-9000, -3124");
    // The two literals are joined into one string, so the translation key is the whole sentence
    // pair and must be changed as one.
    defaultTrafficNote_->setText(optionText("Traffic from this app that does not match the filter above will follow the Configuration "
                                            "default. Make sure that suits your setup."));
    defaultTrafficBox_->setVisible(m.showsDefaultTrafficNote());
    dnsNote_->setText(optionText("Hostname matching needs plaintext DNS."));
    dnsDetail_->setText(optionText("If the app, browser, or system uses encrypted DNS (DoH/DoT), these rules can only match by IP and port."));
    dnsBox_->setVisible(m.showsDNSNote());
}

} // namespace muvelo

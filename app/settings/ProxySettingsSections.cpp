/*
 * Builds two group boxes that edit the stored proxy settings, each through a model of its own. The
 * domain section checks the text at every edit and saves it on Return, on the button or on loss of
 * focus, all by way of `commit()`. The switch section passes its toggle on at once and shows
 * itself only while the directory has groups. Both load the stored settings again when shown and
 * when the model reports that they changed, but the domain section leaves the field alone while it
 * has the focus.
 */
#include "app/settings/ProxySettingsSections.h"

#include "app/entities/OutboundDirectory.h"
#include "app/settings/SettingsPageText.h"
#include "app/uikit/FormTextField.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/SettingsToggleRow.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace muvelo {

namespace {

// Blank text becomes nullopt, so a cleared field and a list that was never set are the same value.
// For example, "  intranet.example\n" gives "intranet.example", while " \n" gives nullopt. Blanks
// and line breaks between entries stay.
std::optional<std::string> trimmedDomainText(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    return trimmed.toStdString();
}

const char* const alwaysRealIPHelp =
    "Instead of placeholder addresses, proxied apps get these domains' real IPs from your network's DNS. Use it for "
    "company intranet and VPN names.";
const char* const groupSwitchHelp =
    "After you switch a policy group to another member, the connections going through it move to the new one at once: "
    "TCP connections are closed for apps to reconnect. A group that changes its member by its own tests keeps its "
    "connections.";

} // namespace

AlwaysRealIPSettingsSection::AlwaysRealIPSettingsSection(SettingsEnvironment& environment,
                                                         platform::defaults::UserDefaults& defaults, MainActor actor,
                                                         QWidget* parent)
    : QGroupBox(parent), model_(environment, defaults, std::move(actor)) {
    setObjectName("AlwaysRealIPSettingsSection");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(4, 4, 4, 4);
    column->setSpacing(4);
    auto* titleRow = new QHBoxLayout();
    titleRow->setSpacing(6);
    title_ = new QLabel(this);
    titleRow->addWidget(title_);
    help_ = HelpGlyph::explaining(alwaysRealIPHelp, this);
    titleRow->addWidget(help_);
    titleRow->addStretch(1);
    save_ = new QPushButton(this);
    save_->setObjectName("alwaysRealIPSave");
    save_->setIcon(style()->standardIcon(QStyle::SP_DialogApplyButton));
    // A click must not take the focus from the editor, or the focus-out commit would run before
    // the button's own.
    save_->setFocusPolicy(Qt::NoFocus);
    // The button owns the effect; `refreshSaveButton()` finds it again through `graphicsEffect()`.
    save_->setGraphicsEffect(new QGraphicsOpacityEffect(save_));
    connect(save_, &QPushButton::clicked, this, &AlwaysRealIPSettingsSection::commit);
    titleRow->addWidget(save_);
    column->addLayout(titleRow);
    // Reserved documentation names: the same in every language.
    field_ = new FormTextField("Always Real IP", QString("*.corp.example.com; intranet.example"),
                               FormTextField::Shape::linesRange(2, 5), true, false, nullptr, this);
    column->addWidget(field_);
    error_ = new QLabel(this);
    error_->setObjectName("alwaysRealIPError");
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    QPalette red = error_->palette();
    red.setColor(QPalette::WindowText, QColor(0xd7, 0x3a, 0x3a));
    error_->setPalette(red);
    QFont caption = error_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    error_->setFont(caption);
    error_->hide();
    column->addWidget(error_);
    // The filter sees the editor's events before the editor does, which lets Return save instead
    // of breaking the line.
    editor().installEventFilter(this);
    connect(field_, &FormTextField::textEdited, this, [this] { validate(); });
    // A change stored elsewhere must not replace text that is being typed, so it is passed over
    // while the editor has the focus.
    connect(&model_, &SettingsViewModel::storedChanged, this, [this] {
        if (!isEditing()) reload();
    });
    // The title has no text until this call.
    retranslate();
    refreshSaveButton();
}

QPlainTextEdit& AlwaysRealIPSettingsSection::editor() {
    // The cast is unchecked: it relies on the field having been built with a multi-line shape,
    // whose entry is a `LinesEditor`.
    return static_cast<LinesEditor*>(field_->entry())->editor();
}

QString AlwaysRealIPSettingsSection::text() const { return field_->text(); }

std::optional<std::string> AlwaysRealIPSettingsSection::normalizedText() const { return trimmedDomainText(text()); }

// Compares the trimmed text, so blanks added around the list don't count as a change.
bool AlwaysRealIPSettingsSection::hasUnsavedChange() const { return model_.alwaysRealIPDiffers(normalizedText()); }

bool AlwaysRealIPSettingsSection::isEditing() const {
    // The cast is needed only because `editor()` is not const; nothing is modified.
    return const_cast<AlwaysRealIPSettingsSection*>(this)->editor().hasFocus();
}

void AlwaysRealIPSettingsSection::validate() {
    // Checks the text as typed, untrimmed. The model keeps the outcome, which `commit()` reads
    // later, so this must run after every change of the text.
    model_.checkAlwaysRealIP(text().toStdString());
    const std::optional<std::string>& failure = model_.alwaysRealIPError();
    error_->setText(failure ? QString::fromStdString(*failure) : QString());
    error_->setVisible(failure.has_value());
    refreshSaveButton();
}

void AlwaysRealIPSettingsSection::reload() {
    model_.reload();
    // An absent list shows as an empty field. The text is set before `validate()`, which reads it
    // back from the field and so clears an error left by the earlier text.
    field_->setText(QString::fromStdString(model_.settings().alwaysRealIPDomains.value_or(std::string())));
    validate();
}

void AlwaysRealIPSettingsSection::commit() {
    // Invalid text is neither saved nor discarded, and after Return the focus stays in the editor
    // so it can be corrected.
    if (model_.alwaysRealIPError()) return;
    if (model_.saveAlwaysRealIP(normalizedText())) refreshSaveButton();
    // Losing the focus commits once more, which finds nothing to save.
    if (isEditing()) editor().clearFocus();
}

void AlwaysRealIPSettingsSection::refreshSaveButton() {
    const bool shown = hasUnsavedChange();
    // A fully transparent button would still take clicks, so it is disabled as well.
    save_->setEnabled(shown);
    // Transparent rather than hidden, so the title row keeps its height.
    if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(save_->graphicsEffect())) fade->setOpacity(shown ? 1.0 : 0.0);
    // Set on each call because `retranslate()` relies on this method to renew the label after a
    // language change.
    save_->setText(settingsPageText("Save"));
    save_->setAccessibleName(shown ? settingsPageText("Save") : QString());
}

bool AlwaysRealIPSettingsSection::eventFilter(QObject* watched, QEvent* event) {
    // `editor()` is compared by address, so events of other watched objects go straight to the
    // base class.
    if (watched == &editor()) {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                // Alt+Return is the line break (the editor itself takes Alt as a modifier of nothing).
                if (key->modifiers() & Qt::AltModifier) {
                    editor().insertPlainText("\n");
                } else {
                    commit();
                }
                // Reports the key as handled, so the editor doesn't add a line break of its own.
                return true;
            }
        } else if (event->type() == QEvent::FocusOut) {
            // The base class's answer is returned unchanged, so the commit doesn't keep the
            // focus-out event from the editor, which needs it too.
            const bool handled = QGroupBox::eventFilter(watched, event);
            commit();
            return handled;
        }
    }
    return QGroupBox::eventFilter(watched, event);
}

void AlwaysRealIPSettingsSection::showEvent(QShowEvent* event) {
    QGroupBox::showEvent(event);
    // Runs whether or not the editor has the focus, so text left unsaved, such as an invalid list,
    // gives way to the stored one.
    reload();
}

void AlwaysRealIPSettingsSection::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QGroupBox::changeEvent(event);
}

void AlwaysRealIPSettingsSection::retranslate() {
    title_->setText(settingsPageText("Always Real IP"));
    refreshSaveButton();
}

GroupSwitchSettingsSection::GroupSwitchSettingsSection(SettingsEnvironment& environment,
                                                       platform::defaults::UserDefaults& defaults,
                                                       OutboundDirectorySource& outbounds, MainActor actor, QWidget* parent)
    : QGroupBox(parent), outbounds_(outbounds), model_(environment, defaults, std::move(actor)) {
    setObjectName("GroupSwitchSettingsSection");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(4, 4, 4, 4);
    row_ = new SettingsToggleRow("Close Connections When Switching a Group", std::string(groupSwitchHelp),
                                 model_.settings().interruptsConnectionsOnGroupSwitch, this);
    column->addWidget(row_);
    connect(row_, &SettingsToggleRow::toggled, this, &GroupSwitchSettingsSection::setInterrupts);
    // The switch follows the model rather than the click alone, so a reload that finds another
    // value moves it too.
    connect(&model_, &SettingsViewModel::settingsChanged, this,
            [this] { row_->setOn(model_.settings().interruptsConnectionsOnGroupSwitch); });
    connect(&outbounds_, &OutboundDirectorySource::directoryChanged, this, &GroupSwitchSettingsSection::followDirectory);
    connect(&model_, &SettingsViewModel::storedChanged, this, &GroupSwitchSettingsSection::reloadSettings);
    // Sets the first visibility; later ones come with `directoryChanged`.
    followDirectory();
}

bool GroupSwitchSettingsSection::hasGroups() const { return !outbounds_.directory().groups.empty(); }

// With no groups the section hides; when the first one appears it shows again, and `showEvent()`
// then reloads the settings.
void GroupSwitchSettingsSection::followDirectory() { setVisible(hasGroups()); }

// The switch is not set here: it follows through the `settingsChanged` connection.
void GroupSwitchSettingsSection::reloadSettings() { model_.reload(); }

void GroupSwitchSettingsSection::setInterrupts(bool on) {
    model_.setInterruptsOnGroupSwitch(on);
}

void GroupSwitchSettingsSection::showEvent(QShowEvent* event) {
    QGroupBox::showEvent(event);
    reloadSettings();
}

} // namespace muvelo

/*
 * Holds two sections of the settings page: an editor for a list of domains and a switch for
 * closing connections. Both keep a local model of the proxy settings, put an edit into it at once,
 * and then write the edit through SettingsEditingService in a spawned task whose failure goes to
 * the log. A notification of changed defaults, and the section being shown, load the model again.
 * The domain section adds a check on every edit and holds back both saving and outside reloads
 * where they would disturb typing. The switch section is visible only while there are policy
 * groups.
 */
#include "app/settingspages/ProxySettingsSections.h"

#include "app/health/ProxySettingsDefaults.h"
#include "app/proxies/OutboundDirectory.h"
#include "app/settingspages/SettingsPageText.h"
#include "app/shell/AppLog.h"
#include "app/uikit/FormTextField.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/SettingsToggleRow.h"
#include "platform/runtime/Task.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <exception>

namespace muvelo {

namespace {

// Trims the ends only, leaving spaces and line breaks between entries alone. Blank text becomes
// nullopt, so a cleared field means no stored value and not an empty string: "  a.example " gives
// "a.example", and "   " gives nullopt.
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

// Creation order matters: the event filter needs field_, and the closing calls use the title, the
// field and the save button. The field's content is loaded later, by showEvent.
AlwaysRealIPSettingsSection::AlwaysRealIPSettingsSection(SettingsEnvironment& environment,
                                                         platform::defaults::UserDefaults& defaults, MainActor actor,
                                                         QWidget* parent)
    : QGroupBox(parent), environment_(environment), actor_(std::move(actor)), model_(defaults) {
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
    // Without this, a click would take the focus from the editor, and the FocusOut handler would
    // commit before the click itself arrived.
    save_->setFocusPolicy(Qt::NoFocus);
    // The button owns the effect; refreshSaveButton finds it again through graphicsEffect().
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
    // The message is set a little smaller than the normal text: 10 points become 8.5.
    QFont caption = error_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    error_->setFont(caption);
    error_->hide();
    column->addWidget(error_);
    editor().installEventFilter(this);
    // This covers edits; reload calls validate itself after it replaces the text.
    connect(field_, &FormTextField::textEdited, this, [this] { validate(); });
    // The callback captures this, so observation_ must not outlive the section. While the editor
    // has the focus the notification is passed over, because a reload would replace what the user
    // is typing.
    observation_ = platform::runtime::NotificationCenter::defaultCenter().addObserver(
        ProxySettingsDefaults::didChangeNotification, actor_.executor(), [this](const platform::runtime::Notification&) {
            if (!isEditing()) reload();
        });
    retranslate();
    refreshSaveButton();
}

// The cast is unchecked: field_'s entry must be a LinesEditor, which is why the constructor asks
// for a linesRange shape. Changing that shape means changing this too.
QPlainTextEdit& AlwaysRealIPSettingsSection::editor() {
    return static_cast<LinesEditor*>(field_->entry())->editor();
}

QString AlwaysRealIPSettingsSection::text() const { return field_->text(); }

std::optional<std::string> AlwaysRealIPSettingsSection::normalizedText() const { return trimmedDomainText(text()); }

// Text that fails the check never counts as a change to save, so the button fades out beside an
// error. The comparison uses trimmed text: with "a.example" stored, adding a line break at the end
// is no change.
bool AlwaysRealIPSettingsSection::hasUnsavedChange() const {
    if (validationError_) return false;
    return normalizedText() != model_.settings().alwaysRealIPDomains;
}

bool AlwaysRealIPSettingsSection::isEditing() const {
    // editor() is not const, though only its focus is read here.
    return const_cast<AlwaysRealIPSettingsSection*>(this)->editor().hasFocus();
}

// Checks the text as typed, not the trimmed form that is saved. The validator reports a bad entry
// by throwing, and the exception's text becomes the message shown. The button is refreshed last
// because hasUnsavedChange reads validationError_.
void AlwaysRealIPSettingsSection::validate() {
    const std::string typed = text().toStdString();
    try {
        environment_.validateAlwaysRealIP(std::string_view(typed));
        validationError_.reset();
    } catch (const std::exception& error) {
        validationError_ = error.what();
    }
    error_->setText(validationError_ ? QString::fromStdString(*validationError_) : QString());
    error_->setVisible(validationError_.has_value());
    refreshSaveButton();
}

// The model goes first, then the field, then the check, so that the error and the save button are
// worked out from the new values. Whatever was in the field is replaced.
void AlwaysRealIPSettingsSection::reload() {
    model_.reload();
    field_->setText(QString::fromStdString(model_.settings().alwaysRealIPDomains.value_or(std::string())));
    validate();
}

// Reached from the button, from Return and from losing the focus. With an error present it returns
// early, leaving the text, the message and the focus as they are.
void AlwaysRealIPSettingsSection::commit() {
    if (validationError_) return;
    const std::optional<std::string> value = normalizedText();
    if (value != model_.settings().alwaysRealIPDomains) {
        // Copies the whole settings and changes one field, so the others keep their values. The
        // model is updated before the task starts, which is what makes a second commit compare
        // equal and not write again.
        ProxySettings shown = model_.settings();
        shown.alwaysRealIPDomains = value;
        model_.setSettings(std::move(shown));
        refreshSaveButton();
        SettingsEnvironment* environment = &environment_;
        // The task takes the value by copy and a pointer to the environment, not the section, so
        // it can finish after the section is destroyed. The environment must outlive it.
        platform::runtime::Task<void>::spawn(actor_.executor(), [environment, value]() -> asio::awaitable<void> {
            SettingsEditingService service(*environment);
            std::string failure;
            try {
                co_await service.setAlwaysRealIPDomains(value, ChangeOrigin::window);
            } catch (const std::exception& error) {
                failure = error.what();
            }
            if (!failure.empty()) AppLog::ipc().error("Always Real IP: " + failure);
        });
    }
    // Losing the focus commits once more, which finds nothing to save.
    if (isEditing()) editor().clearFocus();
}

void AlwaysRealIPSettingsSection::refreshSaveButton() {
    const bool shown = hasUnsavedChange();
    save_->setEnabled(shown);
    // Transparent rather than hidden, so the title row keeps its height.
    if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(save_->graphicsEffect())) fade->setOpacity(shown ? 1.0 : 0.0);
    save_->setText(settingsPageText("Save"));
    // A transparent button is still in the widget tree, so its accessible name is emptied while
    // there is nothing to save.
    save_->setAccessibleName(shown ? settingsPageText("Save") : QString());
}

// Return is taken away from the editor, which would otherwise insert a line break. Of the
// modifiers only Alt is looked at, so Shift+Return commits as well.
bool AlwaysRealIPSettingsSection::eventFilter(QObject* watched, QEvent* event) {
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
                return true;
            }
        } else if (event->type() == QEvent::FocusOut) {
            // The base class decides whether the event is consumed, so the editor still gets its
            // own FocusOut.
            const bool handled = QGroupBox::eventFilter(watched, event);
            commit();
            return handled;
        }
    }
    return QGroupBox::eventFilter(watched, event);
}

// Loads the stored value each time the section is shown, the first time included.
void AlwaysRealIPSettingsSection::showEvent(QShowEvent* event) {
    QGroupBox::showEvent(event);
    reload();
}

void AlwaysRealIPSettingsSection::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QGroupBox::changeEvent(event);
}

void AlwaysRealIPSettingsSection::retranslate() {
    title_->setText(settingsPageText("Always Real IP"));
    // The button's text is translated in refreshSaveButton, so a language change has to go through
    // it.
    refreshSaveButton();
}

// The row follows model_ through settingsChanged, and the section's visibility follows the
// outbound directory. The last call sets the visibility for the directory as it is now, without
// waiting for a signal.
GroupSwitchSettingsSection::GroupSwitchSettingsSection(SettingsEnvironment& environment,
                                                       platform::defaults::UserDefaults& defaults,
                                                       OutboundDirectorySource& outbounds, MainActor actor, QWidget* parent)
    : QGroupBox(parent), environment_(environment), outbounds_(outbounds), actor_(std::move(actor)), model_(defaults) {
    setObjectName("GroupSwitchSettingsSection");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(4, 4, 4, 4);
    row_ = new SettingsToggleRow("Close Connections When Switching a Group", std::string(groupSwitchHelp),
                                 model_.settings().interruptsConnectionsOnGroupSwitch, this);
    column->addWidget(row_);
    connect(row_, &SettingsToggleRow::toggled, this, &GroupSwitchSettingsSection::setInterrupts);
    connect(&model_, &SettingsViewModel::settingsChanged, this,
            [this] { row_->setOn(model_.settings().interruptsConnectionsOnGroupSwitch); });
    connect(&outbounds_, &OutboundDirectorySource::directoryChanged, this, &GroupSwitchSettingsSection::followDirectory);
    observation_ = platform::runtime::NotificationCenter::defaultCenter().addObserver(
        ProxySettingsDefaults::didChangeNotification, actor_.executor(),
        [this](const platform::runtime::Notification&) { reloadSettings(); });
    followDirectory();
}

bool GroupSwitchSettingsSection::hasGroups() const { return !outbounds_.directory().groups.empty(); }

// With no policy groups the setting has nothing to act on, so the whole section is hidden.
void GroupSwitchSettingsSection::followDirectory() { setVisible(hasGroups()); }

void GroupSwitchSettingsSection::reloadSettings() { model_.reload(); }

// Follows the same path as the domain section's commit: the model takes the new value at once, and
// a task that does not refer to the section writes it and logs a failure.
void GroupSwitchSettingsSection::setInterrupts(bool on) {
    ProxySettings shown = model_.settings();
    shown.interruptsConnectionsOnGroupSwitch = on;
    model_.setSettings(std::move(shown));
    SettingsEnvironment* environment = &environment_;
    platform::runtime::Task<void>::spawn(actor_.executor(), [environment, on]() -> asio::awaitable<void> {
        SettingsEditingService service(*environment);
        std::string failure;
        try {
            co_await service.setInterruptsConnectionsOnGroupSwitch(on);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (!failure.empty()) AppLog::ipc().error("Close Connections When Switching a Group: " + failure);
    });
}

void GroupSwitchSettingsSection::showEvent(QShowEvent* event) {
    QGroupBox::showEvent(event);
    reloadSettings();
}

} // namespace muvelo

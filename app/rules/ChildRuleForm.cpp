/*
 * Shows a window-modal sheet that edits one child rule's enabled state, mode and proxy. The
 * choices live in members, not in the widgets: a control's signal calls a setter, which stores the
 * value and calls render, and render writes all members back to the widgets. Saving hands those
 * members to the service and closes the sheet only when no failure comes back. The constructor
 * calls render last, because it touches widgets made by buildSettings and by the button row.
 */
#include "app/rules/ChildRuleForm.h"

#include "app/rules/AppTypeLabels.h"
#include "app/uikit/DeclaredLayout.h"
#include "app/uikit/SheetFrame.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"
#include "app/window/OutboundSections.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace muvelo {

namespace {

QString childFormText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

// Indexed by the position in the action box, so this order, the order of the addItem calls and the
// index chosen in render must change together: 0 proxy, 1 direct, 2 block.
constexpr ProxyMode childFormModes[] = {ProxyMode::proxy, ProxyMode::direct, ProxyMode::block};

QLabel* childFormCaption(const char* key, QWidget& form) {
    auto* caption = new QLabel(childFormText(key), &form);
    caption->setFont(style::caption());
    style::followTextColor(*caption, style::secondaryText);
    return caption;
}

} // namespace

ChildRuleForm::ChildRuleForm(AppRule rule, std::vector<OutboundDirectory::Entry> proxies, ChildRuleEditingService& service,
                             QWidget* parent)
    : QDialog(parent), rule_(std::move(rule)), proxies_(std::move(proxies)), service_(service) {
    setObjectName("ChildRuleForm");
    setFixedSize(400, 380);
    setWindowModality(Qt::WindowModal);
    // The stored values, as the form opens.
    isEnabled_ = rule_.isEnabled();
    const OutboundReference outbound = rule_.outboundReference();
    mode_ = outbound.isEntry() ? ProxyMode::proxy : outbound.isDirect() ? ProxyMode::direct : ProxyMode::block;
    selectedProxyID_ = outbound.entryID();

    auto* title = new QLabel(childFormText("Edit Child Rule"), this);
    title->setFont(style::headline());
    SheetFrame frame(*this, {title, ui::stretch()});
    // The settings widgets and error_ are created while this list is evaluated, so the lines that
    // style error_ can only come after it.
    frame.content({ui::grow(ui::column({
        childFormCaption("Component Info", *this),
        buildInfo(),
        ui::space(8),
        childFormCaption("Proxy Settings", *this),
        buildSettings(),
        error_ = new QLabel(this),
        ui::stretch(),
    }, {QMargins(20, 12, 20, 12), 6}))});
    error_->setWordWrap(true);
    error_->setFont(style::caption());
    style::setTextColor(*error_, QColor(255, 59, 48));
    error_->hide();
    frame.buttons({cancel_ = new QPushButton(childFormText("Cancel"), this), ui::stretch(), save_ = new QPushButton(childFormText("Save"), this)});
    // Push buttons in a QDialog are auto-default unless told otherwise, which would let plain
    // Return press one. Here only the Ctrl combinations may act.
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    save_->setAutoDefault(false);
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
    render();
}

QString ChildRuleForm::typeText() const { return type_ ? type_->text() : QString(); }

QFormLayout* ChildRuleForm::buildInfo() {
    auto* info = new QFormLayout();
    info->addRow(childFormText("Name"), new QLabel(QString::fromStdString(rule_.displayName()), this));
    info->addRow(childFormText("Bundle ID"), new QLabel(QString::fromStdString(rule_.bundleID()), this));
    type_ = new QLabel(QString::fromUtf8(AppTypeLabels::shortLabel(rule_.appType())), this);
    info->addRow(childFormText("Type"), type_);
    return info;
}

QFormLayout* ChildRuleForm::buildSettings() {
    auto* settings = new QFormLayout();
    enabled_ = new QCheckBox(this);
    // The toggled signal also fires when code changes the box, which is why render has to block
    // it. The combo boxes use activated, which only the user's choice emits.
    connect(enabled_, &QCheckBox::toggled, this, [this](bool on) { setEnabledChoice(on); });
    settings->addRow(childFormText("Enabled"), enabled_);
    action_ = new QComboBox(this);
    action_->addItem(symbolIcon("arrow.triangle.branch"), childFormText("Proxy"));
    action_->addItem(symbolIcon("arrow.right"), childFormText("Direct"));
    action_->addItem(symbolIcon("xmark.circle"), childFormText("Block"));
    connect(action_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < 3) setMode(childFormModes[index]);
    });
    settings->addRow(childFormText("Action"), action_);
    proxy_ = new QComboBox(this);
    // This entry carries no item data, which is how the handler below tells it from a proxy. It
    // must stay at index 0, where render falls back to.
    proxy_->addItem(childFormText("Select a proxy\u2026"));
    const auto sections = joinedSections(partitionedByKind(proxies_));
    for (std::size_t i = 0; i < sections.size(); ++i) {
        // Separators take up an index of their own. With sections of two and one proxies, the
        // placeholder is 0, the first section 1 and 2, the separator 3 and the last proxy 4, so
        // proxies are found by their data and not by counting.
        if (i > 0) proxy_->insertSeparator(proxy_->count());
        for (const auto& entry : sections[i]) proxy_->addItem(QString::fromStdString(entry.name), QString::fromStdString(entry.id.uuidString()));
    }
    connect(proxy_, &QComboBox::activated, this, [this](int index) {
        const QString id = proxy_->itemData(index).toString();
        // Empty data means the placeholder was picked, which clears the selection.
        setSelectedProxyID(id.isEmpty() ? std::nullopt : UUID::fromString(id.toStdString()));
    });
    proxyLabel_ = new QLabel(childFormText("Proxy Server"), this);
    settings->addRow(proxyLabel_, proxy_);
    noProxies_ = new QLabel(childFormText("No proxy servers configured"), this);
    noProxies_->setFont(style::caption());
    style::followTextColor(*noProxies_, style::secondaryText);
    noProxies_->setVisible(sections.empty());
    settings->addRow(QString(), noProxies_);
    return settings;
}

void ChildRuleForm::setEnabledChoice(bool on) {
    isEnabled_ = on;
    render();
}

void ChildRuleForm::setMode(ProxyMode mode) {
    // The selected proxy is left untouched, so going from Proxy to Direct and back shows the same
    // proxy again.
    mode_ = mode;
    render();
}

void ChildRuleForm::setSelectedProxyID(std::optional<UUID> id) {
    selectedProxyID_ = id;
    render();
}

void ChildRuleForm::render() {
    // Without the blockers, setChecked could emit toggled and re-enter render through
    // setEnabledChoice. They release the signals when the function ends.
    const QSignalBlocker blockEnabled(enabled_), blockAction(action_), blockProxy(proxy_);
    enabled_->setChecked(isEnabled_);
    action_->setCurrentIndex(mode_ == ProxyMode::proxy ? 0 : mode_ == ProxyMode::direct ? 1 : 2);
    // The placeholder is shown when no proxy is selected and also when the selected one is not in
    // the list.
    int index = 0;
    if (selectedProxyID_) {
        const int found = proxy_->findData(QString::fromStdString(selectedProxyID_->uuidString()));
        if (found >= 0) index = found;
    }
    proxy_->setCurrentIndex(index);
    const bool proxy = mode_ == ProxyMode::proxy;
    proxyLabel_->setVisible(proxy);
    proxy_->setVisible(proxy);
    // A count of 1 means that only the placeholder is there. The hint is of use only while a proxy
    // can be chosen, so it follows the mode too.
    noProxies_->setVisible(proxy && proxy_->count() == 1);
    save_->setEnabled(canSave());
}

bool ChildRuleForm::save() {
    // Checked again here because Ctrl+Return calls this directly, without passing through the
    // disabled button.
    if (!canSave()) return false;
    if (const auto failure = service_.saveChild(rule_, isEnabled_, mode_, selectedProxyID_)) {
        // The edit stays on screen with the reason, so it is not lost without a word.
        error_->setText(childFormText("Failed to save child rule: ") + QString::fromStdString(*failure));
        error_->show();
        return false;
    }
    accept();
    return true;
}

// Uses isHidden and not isVisible, since a child widget is not visible until its window is shown,
// while isHidden reports only its own explicit state.
QString ChildRuleForm::errorText() const { return error_->isHidden() ? QString() : error_->text(); }

bool ChildRuleForm::showsNoProxies() const { return !noProxies_->isHidden(); }

bool ChildRuleForm::event(QEvent* event) {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool control = key->modifiers().testFlag(Qt::ControlModifier);
        const bool isEscape = key->key() == Qt::Key_Escape;
        const bool isReturn = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (event->type() == QEvent::ShortcutOverride) {
            // Accepting the override asks Qt to deliver the key as a normal press instead of
            // triggering a matching shortcut, so that the branch below gets to see it.
            if (isEscape || isReturn) event->accept();
            return QDialog::event(event);
        }
        if (isEscape || isReturn) {
            // Only the Ctrl forms act; the plain keys do nothing here.
            if (control && isEscape) reject();
            // The keypad's Enter counts as Return here, and save still applies its own check.
            if (control && isReturn) save();
            // Consumed even when nothing was done: passed on to QDialog, a plain Escape would
            // close the sheet and lose the edit.
            event->accept();
            return true;
        }
    }
    return QDialog::event(event);
}

} // namespace muvelo

/*
 * Offers the three Discovery fallback options and turns the user's picks into a confirmed or
 * cancelled answer. DiscoveryFallbackChoice holds the state and its rules without touching a
 * widget; the sheet's handlers change it and then call refresh(), which writes it back to the
 * radio buttons, the picker and the Confirm button. Confirming first runs a warning in a nested
 * event loop, during which the sheet itself can be destroyed, so its survival is checked before a
 * member is used again. Once finished_ is set, further calls to confirm or cancel return at once.
 */
#include "app/connections/DiscoveryFallbackSheet.h"

#include "app/connections/ConnectionTexts.h"
#include "app/uikit/Alert.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

namespace muvelo {

namespace {

// One option row; a press anywhere on it selects its kind.
class FallbackOptionRow final : public QWidget {
public:
    FallbackOptionRow(DiscoveryFallbackSheet& sheet, DiscoveryFallbackKind kind) : sheet_(sheet), kind_(kind) {}

protected:
    // A press on one of the row's labels arrives here too, because a plain label passes mouse
    // presses up to its parent. The radio button keeps its own presses and reaches selectKind
    // through its clicked signal.
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) sheet_.selectKind(kind_);
    }

private:
    DiscoveryFallbackSheet& sheet_;
    DiscoveryFallbackKind kind_;
};

// The slot of a kind in rows_ and marks_. Both arrays have three elements, so a new kind needs a
// larger array as well as a case here.
int kindIndex(DiscoveryFallbackKind kind) {
    switch (kind) {
    case DiscoveryFallbackKind::direct: return 0;
    case DiscoveryFallbackKind::block: return 1;
    case DiscoveryFallbackKind::proxy: return 2;
    }
    // Reached only by a value outside the enumerators; it gets the block slot, which keeps the
    // index in range.
    return 1;
}

} // namespace

// The proxy is settled whatever the kind is, so a sheet that opens on "direct" can switch to the
// proxy kind and be confirmed at once. With proxies A and B, no initial kind and an initial id C
// that is gone, the result is the proxy kind with A selected.
DiscoveryFallbackChoice DiscoveryFallbackChoice::opening(std::vector<Proxy> proxies, std::optional<DiscoveryFallbackKind> initialKind,
                                                         std::optional<UUID> initialProxyID) {
    DiscoveryFallbackChoice choice;
    choice.proxies = std::move(proxies);
    choice.kind = initialKind.value_or(DiscoveryFallbackKind::proxy);
    // Must come after the proxies are stored, since it tests the stored list. Without it an empty
    // list would open on a kind that can never be confirmed.
    if (choice.kind == DiscoveryFallbackKind::proxy && choice.proxies.empty()) choice.kind = DiscoveryFallbackKind::block;
    if (choice.isOffered(initialProxyID)) {
        choice.selectedProxyID = initialProxyID;
    } else if (!choice.proxies.empty()) {
        choice.selectedProxyID = choice.proxies.front().id;
    }
    return choice;
}

// An absent id is not offered, so callers may pass an empty selection unchecked.
bool DiscoveryFallbackChoice::isOffered(const std::optional<UUID>& id) const {
    return id && std::any_of(proxies.begin(), proxies.end(), [&](const Proxy& proxy) { return proxy.id == *id; });
}

// Only the kind changes; the selected proxy stays, and returning to the proxy kind brings it back.
void DiscoveryFallbackChoice::select(DiscoveryFallbackKind selected) {
    if (selected == DiscoveryFallbackKind::proxy && proxies.empty()) return;
    kind = selected;
}

// The proxy kind needs a proxy that is in the list; after the picker's "Select proxy…" entry the
// selection is empty and this is false.
bool DiscoveryFallbackChoice::canConfirm() const {
    return kind != DiscoveryFallbackKind::proxy || isOffered(selectedProxyID);
}

std::optional<UUID> DiscoveryFallbackChoice::confirmedProxyID() const {
    // The selection outlives a switch to another kind, so it has to be held back here: with A
    // selected and then "block" chosen, the receiver gets no id.
    if (kind != DiscoveryFallbackKind::proxy) return std::nullopt;
    return selectedProxyID;
}

bool DiscoveryFallbackSheet::AlertConfirmation::confirmStart(QWidget* parent) {
    // On the heap: the sheet's page can go while the alert's loop runs (the window hidden lets it go),
    // and its children go with it; an alert on the stack would then be freed by its parent.
    QPointer<AppAlert> alert = new AppAlert(
        {QMessageBox::Warning, connectionsText("Before You Start Discovery"),
         connectionsText("Discovery monitors all running apps. Close any you don't need to track, and turn "
                         "Discovery off the moment you're finished. Do NOT leave it running for extended "
                         "periods."),
         {{connectionsText("Cancel"), AlertButtonKind::cancel}, {connectionsText("Continue")}}},
        parent);
    alert->exec();
    // A null pointer means the alert was destroyed with its parent while exec() ran; that counts
    // as not continuing, and there is nothing left to delete.
    if (alert.isNull()) return false;
    // The index follows the button list above, 0 for Cancel and 1 for Continue, so reordering that
    // list changes what counts as consent.
    const bool continues = alert->pressedIndex() == 1;
    delete alert.data();
    return continues;
}

DiscoveryFallbackSheet::DiscoveryFallbackSheet(std::vector<DiscoveryFallbackChoice::Proxy> proxies,
                                               std::optional<DiscoveryFallbackKind> initialKind,
                                               std::optional<UUID> initialProxyID, Confirmation& confirmation, QWidget* parent)
    : QDialog(parent), choice_(DiscoveryFallbackChoice::opening(std::move(proxies), initialKind, initialProxyID)),
      confirmation_(confirmation) {
    setMinimumWidth(leastWidth);
    setWindowTitle(connectionsText("Discovery Fallback"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(18);

    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    auto* title = new QLabel(connectionsText("Discovery Fallback"));
    title->setFont(style::headline());
    auto* subtitle = new QLabel(connectionsText("Pick a policy for apps without rules."));
    subtitle->setFont(style::callout());
    style::followTextColor(*subtitle, style::secondaryText);
    header->addWidget(title);
    header->addWidget(subtitle);
    column->addLayout(header);

    struct Option {
        DiscoveryFallbackKind kind;
        const char* title;
        const char* symbol;
        QColor color;
        const char* explanation;
    };
    const Option options[] = {
        {DiscoveryFallbackKind::direct, "Allow direct", "exclamationmark.triangle.fill", connectioncolors::orange(),
         "Pass through and log only. Original exposure applies."},
        {DiscoveryFallbackKind::block, "Block", "hand.raised.fill", connectioncolors::red(), "Drop unknown traffic. Nothing leaks."},
        {DiscoveryFallbackKind::proxy, "Route via proxy", "arrow.triangle.2.circlepath", connectioncolors::blue(),
         "Send unknown traffic through the chosen proxy."},
    };
    auto* list = new QVBoxLayout;
    list->setSpacing(14);
    // Each radio button sits in its own row widget, and Qt's automatic exclusivity covers only
    // buttons with the same parent. The group is what makes the three exclude each other.
    auto* marksGroup = new QButtonGroup(this);
    marksGroup->setExclusive(true);
    for (const Option& option : options) {
        // Made without a parent; the row becomes the sheet's child when its list layout joins the
        // column below.
        auto* row = new FallbackOptionRow(*this, option.kind);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(12);
        // A radio button, so that Tab and the arrow keys reach the options and a screen reader hears the chosen one.
        auto* mark = new QRadioButton;
        mark->setAccessibleName(connectionsText(option.title));
        mark->setAccessibleDescription(connectionsText(option.explanation));
        marksGroup->addButton(mark);
        // clicked comes from the user's action and not from setChecked, so refresh() can set the
        // marks without coming back here.
        connect(mark, &QRadioButton::clicked, this, [this, kind = option.kind] { selectKind(kind); });
        line->addWidget(mark, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(6);
        auto* titleLine = new QHBoxLayout;
        titleLine->setSpacing(6);
        auto* symbol = new QLabel;
        symbol->setPixmap(symbolPixmap(option.symbol, option.color, 14));
        auto* name = new QLabel(connectionsText(option.title));
        QFont medium = style::body();
        medium.setWeight(QFont::Medium);
        name->setFont(medium);
        titleLine->addWidget(symbol);
        titleLine->addWidget(name);
        titleLine->addStretch();
        texts->addLayout(titleLine);
        auto* explanation = new QLabel(connectionsText(option.explanation));
        explanation->setFont(style::caption());
        explanation->setWordWrap(true);
        style::followTextColor(*explanation, style::secondaryText);
        texts->addWidget(explanation);
        if (option.kind == DiscoveryFallbackKind::proxy) {
            if (choice_.offersProxies()) {
                picker_ = new QComboBox;
                picker_->setAccessibleName(connectionsText("Route via proxy"));
                picker_->setMaximumWidth(240);
                // This entry takes index 0 and shifts the proxies by one: the first proxy is index
                // 1. pickProxy and refresh both count on that shift.
                picker_->addItem(connectionsText("Select proxy…"));
                for (const auto& proxy : choice_.proxies) picker_->addItem(QString::fromStdString(proxy.name));
                texts->addWidget(picker_, 0, Qt::AlignLeading);
                // activated is sent only when the user chooses an entry, so the setCurrentIndex in
                // refresh() does not call pickProxy.
                connect(picker_, &QComboBox::activated, this, [this](int index) { pickProxy(index); });
            } else {
                auto* none = new QLabel(connectionsText("No proxies configured"));
                none->setFont(style::caption());
                style::followTextColor(*none, style::secondaryText);
                texts->addWidget(none);
            }
        }
        line->addLayout(texts, 1);
        rows_[kindIndex(option.kind)] = row;
        marks_[kindIndex(option.kind)] = mark;
        list->addWidget(row);
    }
    column->addLayout(list);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(connectionsText("Cancel"));
    confirm_ = new QPushButton(connectionsText("Confirm"));
    confirm_->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm_);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, [this] { cancelChoice(); });
    connect(confirm_, &QPushButton::clicked, this, [this] { confirmChoice(); });

    // Without proxies the proxy row is dimmed and takes no taps (the choice ignores them too).
    if (!choice_.offersProxies()) {
        // Disabling the row also disables the radio button inside it, which closes the keyboard's
        // way to this option.
        rows_[kindIndex(DiscoveryFallbackKind::proxy)]->setEnabled(false);
        auto* dim = new QGraphicsOpacityEffect(rows_[kindIndex(DiscoveryFallbackKind::proxy)]);
        dim->setOpacity(0.5);
        rows_[kindIndex(DiscoveryFallbackKind::proxy)]->setGraphicsEffect(dim);
    }
    // Needs the marks, the picker and the Confirm button to exist, so it stays at the end of the
    // constructor.
    refresh();
}

QWidget* DiscoveryFallbackSheet::optionRow(DiscoveryFallbackKind kind) const { return rows_[kindIndex(kind)]; }

void DiscoveryFallbackSheet::selectKind(DiscoveryFallbackKind kind) {
    choice_.select(kind);
    // Runs even when the choice refused the kind, so that a radio button which has already checked
    // itself goes back to the real state.
    refresh();
}

void DiscoveryFallbackSheet::pickProxy(int index) {
    if (choice_.kind != DiscoveryFallbackKind::proxy) return;
    // Index 0 and anything past the list clear the selection, which disables Confirm. With two
    // proxies, index 2 picks proxies[1] and index 3 clears.
    if (index <= 0 || index > static_cast<int>(choice_.proxies.size())) {
        choice_.selectedProxyID.reset();
    } else {
        choice_.selectedProxyID = choice_.proxies[static_cast<std::size_t>(index - 1)].id;
    }
    refresh();
}

void DiscoveryFallbackSheet::confirmChoice() {
    if (finished_ || !choice_.canConfirm()) return;
    // The sheet may be gone once the confirmation's loop ends.
    const QPointer<DiscoveryFallbackSheet> self(this);
    // The null test must follow the call and precede any use of a member: confirmStart can return
    // after this sheet has been destroyed.
    if (!confirmation_.confirmStart(this) || self.isNull()) return;
    // Set before the signal, so that a receiver which closes or rejects the sheet in response does
    // not also set off cancelled().
    finished_ = true;
    emit confirmed(choice_.kind, choice_.confirmedProxyID());
    QDialog::accept();
}

void DiscoveryFallbackSheet::cancelChoice() {
    if (finished_) return;
    finished_ = true;
    emit cancelled();
    // The base class is named on purpose: the overridden reject() leads back to cancelChoice,
    // which would return at finished_ and leave the sheet open.
    QDialog::reject();
}

void DiscoveryFallbackSheet::refresh() {
    for (DiscoveryFallbackKind kind : {DiscoveryFallbackKind::direct, DiscoveryFallbackKind::block, DiscoveryFallbackKind::proxy}) {
        // Qt ignores unchecking the checked button of an exclusive group; checking the new one
        // clears it. Going from direct to proxy, the first pass does nothing to direct and the
        // last one moves the mark, so the order of kinds does not matter.
        marks_[kindIndex(kind)]->setChecked(choice_.kind == kind);
    }
    // The picker exists only when proxies were offered.
    if (picker_) {
        picker_->setEnabled(choice_.kind == DiscoveryFallbackKind::proxy);
        // Stays 0, the "Select proxy…" entry, when nothing is selected; a selected second proxy
        // gives 2.
        int index = 0;
        for (std::size_t i = 0; i < choice_.proxies.size(); ++i) {
            if (choice_.selectedProxyID == choice_.proxies[i].id) index = static_cast<int>(i) + 1;
        }
        picker_->setCurrentIndex(index);
    }
    confirm_->setEnabled(choice_.canConfirm());
}

} // namespace muvelo

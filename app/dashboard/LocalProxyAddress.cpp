/*
 * Keeps the last reported addresses in a model and draws them in a small view with a copy button.
 * refresh() sends the question to the source, the answer comes back later through a callback, and
 * addressesChanged makes the view draw again. A counter shared with the pending callbacks decides
 * which answer still counts. The view holds no copy of the addresses: drawing and copying both
 * read the model.
 */
#include "app/dashboard/LocalProxyAddress.h"

#include "app/shell/AppLanguage.h"

#include <QClipboard>
#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace muvelo {

LocalProxyAddressModel::LocalProxyAddressModel(std::shared_ptr<Source> source, QObject* parent)
    : QObject(parent), source_(std::move(source)), generation_(std::make_shared<int>(0)) {}

LocalProxyAddressModel::~LocalProxyAddressModel() = default;

// Each ask takes the next number, and an answer counts only if its number is still the latest.
// With asks 1 and 2 under way, the answer to 1 finds the counter at 2 and is dropped, whichever
// arrives first.
void LocalProxyAddressModel::refresh() {
    const int asked = ++*generation_;
    // Held weakly, so a pending callback does not keep the counter alive after the model has gone.
    std::weak_ptr<int> generation = generation_;
    source_->fetchWithReason([this, generation, asked](std::vector<std::string> addresses, std::optional<std::string> unanswered) {
        const auto current = generation.lock();
        // Must precede any use of a member: when the counter is gone, so is the model that `this`
        // points to.
        if (!current || *current != asked) return;
        // A reason has no meaning beside addresses, so the two are never set together.
        if (!addresses.empty()) unanswered.reset();
        // An unchanged answer emits nothing and spares the view a redraw.
        if (addresses == addresses_ && unanswered == unanswered_) return;
        addresses_ = std::move(addresses);
        unanswered_ = std::move(unanswered);
        emit addressesChanged();
    });
}

QString LocalProxyAddressModel::copyText() const {
    return addresses_.empty() ? QString() : QString::fromStdString(addresses_.front());
}

LocalProxyAddressView::LocalProxyAddressView(LocalProxyAddressModel& model, QWidget* parent)
    : QWidget(parent), model_(model), heading_(new QLabel(this)), detail_(new QLabel(this)), address_(new QLabel(this)),
      copy_(new QPushButton(this)) {
    setObjectName("localProxyAddress");
    address_->setObjectName("localProxyAddressText");
    copy_->setObjectName("copyLocalProxyAddress");
    address_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont bold = heading_->font();
    bold.setBold(true);
    heading_->setFont(bold);
    detail_->setForegroundRole(QPalette::PlaceholderText);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(heading_);
    column->addWidget(detail_);
    auto* row = new QHBoxLayout();
    row->setSpacing(10);
    row->addWidget(address_);
    row->addWidget(copy_);
    row->addStretch(1);
    column->addLayout(row);
    // The text is read at the moment of the click, and an empty one leaves the clipboard as it
    // was.
    connect(copy_, &QPushButton::clicked, this, [this] {
        if (!model_.copyText().isEmpty()) QGuiApplication::clipboard()->setText(model_.copyText());
    });
    connect(&model_, &LocalProxyAddressModel::addressesChanged, this, &LocalProxyAddressView::render);
    // Fills the labels at once, since the model may already hold an answer whose signal came
    // before this view existed.
    render();
}

QString LocalProxyAddressView::addressText() const { return address_->text(); }

void LocalProxyAddressView::changeEvent(QEvent* event) {
    // The texts are set in code, so a new language reaches them only by drawing again.
    if (event->type() == QEvent::LanguageChange) render();
    QWidget::changeEvent(event);
}

// Also sets the fixed captions each time, which lets one method serve both a new answer and a new
// language.
void LocalProxyAddressView::render() {
    heading_->setText(AppLanguage::localizedForCurrentChoice("Local Proxy"));
    detail_->setText(AppLanguage::localizedForCurrentChoice("Programs reach MuveloCore here (SOCKS5 and HTTP)"));
    copy_->setText(AppLanguage::localizedForCurrentChoice("Copy Address"));
    const std::vector<std::string>& addresses = model_.addresses();
    // An address in the face it is typed in; the absence of one in the page's own.
    QFont font = heading_->font();
    // The font starts from the heading's on every pass, so its bold is taken off here and a
    // monospace face from an earlier pass does not linger.
    font.setBold(false);
    if (!addresses.empty()) {
        font.setStyleHint(QFont::Monospace);
        font.setFamily(QStringLiteral("monospace"));
    }
    address_->setFont(font);
    if (addresses.empty()) {
        // Nothing listens, or nothing could be asked: MuveloCore is not there to say.
        address_->setText(AppLanguage::localizedForCurrentChoice(model_.unanswered() ? "MuveloCore does not answer" : "Not listening"));
    } else {
        QStringList shown;
        for (const std::string& address : addresses) shown << QString::fromStdString(address);
        // All addresses are shown, joined by commas, while the button copies just the first.
        address_->setText(shown.join(QStringLiteral(", ")));
    }
    copy_->setEnabled(!addresses.empty());
}

} // namespace muvelo

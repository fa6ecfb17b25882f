#include "app/grouppages/ProxyGroupMembersView.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace muvelo {

namespace {

QString pickerText(const char* english) { return AppLanguage::localizedForCurrentChoice(english); }

} // namespace

ProxyGroupMembersView::ProxyGroupMembersView(std::unique_ptr<ProxyGroupMembersModel> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
    setObjectName("ProxyGroupMembersView");
    setFixedSize(640, 560);
    setWindowModality(Qt::WindowModal);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* header = new QHBoxLayout();
    header->setContentsMargins(16, 16, 16, 16);
    title_ = new QLabel(this);
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(style::headline());
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(pickerText("Search"));
    search_->setAccessibleName(pickerText("Search"));
    search_->setFixedWidth(200);
    header->addWidget(title_);
    header->addStretch();
    header->addWidget(search_);
    outer->addLayout(header);
    auto* top = new QFrame(this);
    top->setFrameShape(QFrame::HLine);
    outer->addWidget(top);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    list_ = new QVBoxLayout(body);
    list_->setContentsMargins(16, 8, 16, 8);
    list_->setSpacing(2);
    scroll->setWidget(body);
    outer->addWidget(scroll, 1);

    error_ = new QLabel(this);
    error_->setTextFormat(Qt::PlainText);
    error_->setFont(style::caption());
    error_->setContentsMargins(16, 0, 16, 0);
    error_->setWordWrap(true);
    style::setTextColor(*error_, QColor(Qt::red));
    outer->addWidget(error_);
    auto* bottom = new QFrame(this);
    bottom->setFrameShape(QFrame::HLine);
    outer->addWidget(bottom);
    auto* footer = new QHBoxLayout();
    footer->setContentsMargins(16, 16, 16, 16);
    testAll_ = new QPushButton(pickerText("Test All"), this);
    footer->addWidget(testAll_);
    footer->addStretch();
    auto* done = new QPushButton(pickerText("Done"), this);
    done->setDefault(true);
    footer->addWidget(done);
    outer->addLayout(footer);

    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    connect(testAll_, &QPushButton::clicked, model_.get(), &ProxyGroupMembersModel::testAll);
    connect(search_, &QLineEdit::textEdited, model_.get(), &ProxyGroupMembersModel::setSearch);
    connect(model_.get(), &ProxyGroupMembersModel::changed, this, &ProxyGroupMembersView::render);
    render();
}

ProxyGroupMembersView::~ProxyGroupMembersView() = default;

void ProxyGroupMembersView::render() {
    for (QWidget* row : rows_) row->deleteLater();
    rows_.clear();
    while (QLayoutItem* item = list_->takeAt(0)) delete item;
    title_->setText(model_->groupName());
    const auto addRow = [this](const QString& name, const QString& kind, bool chosen, bool inUse, std::optional<OutboundReference> choice,
                               const std::optional<LatencyReading>& latency) {
        auto* row = new QWidget();
        row->setObjectName(chosen ? "chosen" : "unchosen");
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(4, 4, 4, 4);
        layout->setSpacing(10);
        auto* pick = new QToolButton(row);
        pick->setAutoRaise(true);
        pick->setText(chosen ? QString::fromUtf8("\u25C9") : QString::fromUtf8("\u25CB"));
        pick->setToolTip(pickerText("Use this member"));
        pick->setEnabled(model_->isLive());
        connect(pick, &QToolButton::clicked, this, [this, choice] { model_->choose(choice); });
        layout->addWidget(pick);
        // Names can come from a subscription: shown as typed, never as markup.
        auto* label = new QLabel(row);
        label->setTextFormat(Qt::PlainText);
        label->setText(name);
        label->setObjectName("name");
        layout->addWidget(label, 1);
        if (inUse) {
            auto* marker = new QLabel(row);
            marker->setPixmap(symbolIcon("arrow.turn.down.right").pixmap(12, 12));
            layout->addWidget(marker);
        }
        auto* kindLabel = new QLabel(row);
        kindLabel->setTextFormat(Qt::PlainText);
        kindLabel->setText(kind);
        kindLabel->setObjectName("kind");
        kindLabel->setFont(style::caption());
        kindLabel->setFixedWidth(80);
        style::setTextColor(*kindLabel, style::secondaryText(palette()));
        layout->addWidget(kindLabel);
        QString latencyText;
        if (latency && latency->milliseconds) latencyText = pickerText("%1 ms").arg(static_cast<qlonglong>(*latency->milliseconds));
        else if (latency && latency->failure) latencyText = pickerText("Failed");
        auto* latencyLabel = new QLabel(latencyText, row);
        latencyLabel->setObjectName("latency");
        latencyLabel->setFont(style::caption());
        latencyLabel->setFixedWidth(104);
        layout->addWidget(latencyLabel);
        list_->addWidget(row);
        rows_.push_back(row);
    };
    if (model_->offersAutomatic()) addRow(pickerText("Automatic"), {}, model_->isAutomaticChosen(), false, std::nullopt, std::nullopt);
    for (const auto& member : model_->members()) addRow(member.name, member.kind, member.chosen, member.inUse, member.reference, member.latency);
    list_->addStretch();
    const auto& error = model_->selectError();
    error_->setVisible(error.has_value());
    error_->setText(error.value_or(QString()));
    testAll_->setEnabled(model_->canTestAll());
}

QStringList ProxyGroupMembersView::rowLines() const {
    QStringList lines;
    for (const QWidget* row : rows_) {
        QString line = row->objectName() == "chosen" ? "[x] " : "[ ] ";
        line += row->findChild<QLabel*>("name")->text();
        const QString kind = row->findChild<QLabel*>("kind")->text();
        if (!kind.isEmpty()) line += " <" + kind;
        const QString latency = row->findChild<QLabel*>("latency")->text();
        if (!latency.isEmpty()) line += " ~" + latency;
        lines << line;
    }
    return lines;
}

} // namespace muvelo

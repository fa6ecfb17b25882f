/*
 * Builds a group box with three stacked pages and keeps it in step with its model. Button clicks
 * go to the model, the model's changed signal comes back to render, and render picks the page and
 * rewrites the age. A one-second timer drives the model's tick, which signals only during a
 * capture. Texts are set in retranslate alone, which the constructor and a language change both
 * run.
 */
#include "app/diagnostics/DiagnosticsSettingsSection.h"

#include "app/shell/AppLanguage.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace muvelo {

namespace {

QString sectionText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

// Returns the row widget and hands its layout back through the reference, so the constructor can
// reuse one pointer for all three rows. The widget has no parent until it is added to the stack,
// which then owns it.
QWidget* sectionRow(QHBoxLayout*& layout, int verticalPadding) {
    auto* row = new QWidget;
    layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, verticalPadding, 0, verticalPadding);
    return row;
}

} // namespace

DiagnosticsSettingsSection::DiagnosticsSettingsSection(DiagnosticCollector& collector, platform::runtime::Clock& clock,
                                                       PromptAnswers& answers, asio::any_io_executor mainExecutor,
                                                       QWidget* parent)
    : QGroupBox(parent), model_(collector, clock, answers, std::move(mainExecutor)) {
    setObjectName(QStringLiteral("diagnostics"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(4, 4, 4, 4);
    rows_ = new QStackedWidget(this);
    outer->addWidget(rows_);

    // The order of the three addWidget calls on the stack fixes the page numbers that shownRow
    // returns: capturing 0, collecting 1, idle 2. Moving a block means changing shownRow too.
    QHBoxLayout* layout = nullptr;
    QWidget* capturing = sectionRow(layout, 0);
    // The record mark: a red dot before the red text.
    auto* record = new QLabel(QStringLiteral("\u25CF"));
    record->setStyleSheet(QStringLiteral("color: #d70015;"));
    layout->addWidget(record);
    capturingLabel_ = new QLabel;
    capturingLabel_->setStyleSheet(QStringLiteral("color: #d70015;"));
    layout->addWidget(capturingLabel_);
    layout->addStretch();
    stopButton_ = new QPushButton;
    stopButton_->setDefault(true);
    stopButton_->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #d70015; color: white; border-radius: 5px; padding: 4px 12px; }"));
    layout->addWidget(stopButton_);
    rows_->addWidget(capturing);

    QWidget* collecting = sectionRow(layout, 0);
    auto* spinner = new QProgressBar;
    // An empty range makes the bar a busy indicator without a percentage.
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(60);
    spinner->setTextVisible(false);
    layout->addWidget(spinner);
    savingLabel_ = new QLabel;
    savingLabel_->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(savingLabel_);
    layout->addStretch();
    rows_->addWidget(collecting);

    QWidget* idle = sectionRow(layout, 4);
    titleLabel_ = new QLabel;
    layout->addWidget(titleLabel_);
    layout->addStretch();
    collectButton_ = new QPushButton;
    layout->addWidget(collectButton_);
    rows_->addWidget(idle);

    connect(collectButton_, &QPushButton::clicked, this, [this] { model_.collect(); });
    connect(stopButton_, &QPushButton::clicked, this, [this] { model_.stopAndCollect(); });
    connect(&model_, &DiagnosticsSectionModel::changed, this, &DiagnosticsSettingsSection::render);

    // Runs for the box's whole life and needs no start or stop with a capture, since the model
    // ignores ticks outside one.
    ticker_ = new QTimer(this);
    ticker_->setInterval(1000);
    connect(ticker_, &QTimer::timeout, this, &DiagnosticsSettingsSection::tick);
    ticker_->start();

    // Must come last: it fills labels and buttons created above without text, then renders the
    // first page.
    retranslate();
}

int DiagnosticsSettingsSection::shownRow() const {
    switch (model_.row()) {
    case DiagnosticsSectionModel::Row::capturing: return 0;
    case DiagnosticsSectionModel::Row::collecting: return 1;
    case DiagnosticsSectionModel::Row::idle: return 2;
    }
    // Reached only by a value outside the enum; it falls back to the idle page.
    return 2;
}

void DiagnosticsSettingsSection::tick() { model_.tick(); }

void DiagnosticsSettingsSection::retranslate() {
    // A button reads "&" as its shortcut mark: the title's own one is doubled.
    stopButton_->setText(sectionText("Stop & Collect").replace(QLatin1Char('&'), QStringLiteral("&&")));
    savingLabel_->setText(sectionText("Saving\u2026"));
    titleLabel_->setText(sectionText("Diagnostics"));
    collectButton_->setText(sectionText("Collect Logs\u2026"));
    // The age text is built from a translated pattern, so it has to be made again as well.
    render();
}

void DiagnosticsSettingsSection::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QGroupBox::changeEvent(event);
}

void DiagnosticsSettingsSection::render() {
    // The age label is written even while its page is hidden, so it is already right when a
    // capture brings the page up. An age of 75 puts "75s" into the text; minutes are not split
    // off.
    rows_->setCurrentIndex(shownRow());
    capturingLabel_->setText(
        sectionText("Collecting \u00B7 %1s \u00B7 reproduce the issue now").arg(static_cast<qlonglong>(model_.elapsed())));
}

} // namespace muvelo

/*
 * Supplies the fonts, colours and labels of the wizard's pages and the two base classes they build
 * on. A page fills column_ in its constructor and then calls follow(), which ties refresh() to the
 * model's and the services' change signals. A saving page also calls addSaveFooter() before
 * follow() and refreshSaveFooter() from its refresh(). Its main button then starts a task on the
 * main actor that runs the model's save function, and the outcome comes back to the page through
 * the model.
 */
#include "app/onboarding/OnboardingPageKit.h"

#include "app/onboarding/OnboardingNavigationButtons.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/OnboardingSymbols.h"
#include "app/uikit/Symbols.h"
#include "platform/runtime/Task.h"

#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

namespace muvelo {

namespace wizardcolor {
QColor green() { return QColor(0x34, 0xC7, 0x59); }
QColor blue() { return QColor(0x0A, 0x84, 0xFF); }
QColor orange() { return QColor(0xFF, 0x95, 0x00); }
QColor purple() { return QColor(0xAF, 0x52, 0xDE); }
QColor cyan() { return QColor(0x32, 0xAD, 0xE6); }
QColor red() { return QColor(0xFF, 0x3B, 0x30); }
// Read from the widget's palette at the time of the call, so a colour already handed out does not
// follow a later palette change.
QColor accent(const QWidget* widget) { return widget->palette().color(QPalette::Highlight); }
QColor secondary(const QWidget* widget) { return widget->palette().color(QPalette::PlaceholderText); }
} // namespace wizardcolor

QString wizardText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

QFont wizardFont(const QWidget* widget, WizardFont role, bool bold) {
    QFont font = widget->font();
    // pointSizeF() is -1 for a font set in pixels, and 10 points then serve as the base. With a 13
    // point base, title2 gives 13 * 1.6 = 20.8 points.
    const double base = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
    double scale = 1.0;
    switch (role) {
    // This role and headline are bold whatever the caller passes; the other roles keep the `bold`
    // argument.
    case WizardFont::largeTitle: scale = 2.0; bold = true; break;
    case WizardFont::title2: scale = 1.6; break;
    case WizardFont::title3: scale = 1.3; break;
    case WizardFont::headline: scale = 1.05; bold = true; break;
    case WizardFont::body: scale = 1.0; break;
    case WizardFont::callout: scale = 0.95; break;
    case WizardFont::caption: scale = 0.85; break;
    }
    font.setPointSizeF(base * scale);
    font.setBold(bold);
    return font;
}

QLabel* wizardLabel(const QString& text, WizardFont role, QColor color, QWidget* parent, bool bold) {
    auto* label = new QLabel(text, parent);
    // Texts may hold what the user typed or the system said: never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    // The size is scaled from the parent's font, so `parent` must not be null.
    label->setFont(wizardFont(parent, role, bold));
    if (color.isValid()) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, color);
        label->setPalette(palette);
    }
    return label;
}

QLabel* wizardSymbol(std::string_view name, QColor color, int size, QWidget* parent) {
    return symbolLabel(onboardingSymbolName(name), color, size, parent);
}

OnboardingStepHeader::OnboardingStepHeader(std::string icon, QColor color, std::string title,
                                           std::optional<std::string> subtitle, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("stepHeader"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(wizardSymbol(icon, color, 44, this), 0, Qt::AlignHCenter);
    QLabel* heading = wizardLabel(wizardText(title), WizardFont::title2, QColor(), this, true);
    heading->setObjectName(QStringLiteral("stepTitle"));
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);
    // Without a subtitle no label is made, so no empty line or spacing is left under the title.
    if (subtitle) {
        QLabel* below = wizardLabel(wizardText(*subtitle), WizardFont::body, wizardcolor::secondary(this), this);
        below->setObjectName(QStringLiteral("stepSubtitle"));
        below->setAlignment(Qt::AlignCenter);
        column->addWidget(below);
    }
}

OnboardingStepPage::OnboardingStepPage(OnboardingViewModel& model, OnboardingWizardServices& services, Insets insets,
                                       QWidget* parent)
    : QWidget(parent), model_(model), services_(services), column_(new QVBoxLayout(this)) {
    column_->setContentsMargins(60, insets.top, 60, insets.bottom);
    column_->setSpacing(insets.spacing);
}

// Meant for the end of the derived constructor. Called from this base's constructor, the virtual
// refresh() would run the empty version here and the page would start unfilled.
void OnboardingStepPage::follow() {
    connect(&model_, &OnboardingViewModel::changed, this, [this] { refresh(); });
    connect(&services_, &OnboardingWizardServices::changed, this, [this] { refresh(); });
    refresh();
}

OnboardingSaveStep::OnboardingSaveStep(OnboardingViewModel& model, OnboardingWizardServices& services, MainActor actor,
                                       Save save, QWidget* parent)
    : OnboardingStepPage(model, services, Insets{20, 24, 30}, parent), actor_(actor), save_(save) {}

void OnboardingSaveStep::addSaveFooter() {
    // error_ and navigation_ are null up to this point, and refreshSaveFooter() uses both without
    // a check.
    error_ = wizardLabel(QString(), WizardFont::caption, wizardcolor::red(), this);
    error_->setObjectName(QStringLiteral("error"));
    column_->addWidget(error_);
    column_->addStretch(1);
    navigation_ = new OnboardingNavigationButtons(model_, "Save & Continue", true, [this] { save(); }, this);
    column_->addWidget(navigation_);
}

void OnboardingSaveStep::refreshSaveFooter(bool saving, bool ready) {
    error_->setVisible(model_.errorMessage().has_value());
    // The model's error is a translation key, looked up here on each refresh.
    if (model_.errorMessage()) error_->setText(wizardText(*model_.errorMessage()));
    navigation_->setNextLabel(saving ? "Saving\u2026" : "Save & Continue");
    // Disabled during a save as well, so a second click cannot start another one.
    navigation_->setCanGoNext(ready && !saving);
}

void OnboardingSaveStep::save() {
    platform::store::ModelContext* context = services_.modelContext();
    if (!context) return;
    // Captures the model, the context and a copy of the member pointer, but not the page, which
    // may go away while the save runs. The model and the context have to last until it ends.
    platform::runtime::Task<void>::spawn(actor_.executor(), [&model = model_, context, save = save_]() -> asio::awaitable<void> {
        co_await (model.*save)(*context);
    });
}

} // namespace muvelo

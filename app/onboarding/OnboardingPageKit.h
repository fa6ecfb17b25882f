#pragma once

// What every wizard page draws with: the interface texts, the step colours, the fonts of the step's
// roles, the step header, the base of a step page, which follows the model and the app's readings, and
// the base of a step whose main button saves.

#include "app/onboarding/OnboardingViewModel.h"
#include "app/onboarding/OnboardingWizardServices.h"
#include "app/shell/MainActor.h"

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

#include <string>
#include <string_view>

class QLabel;
class QVBoxLayout;

namespace muvelo {

class OnboardingNavigationButtons;

namespace wizardcolor {
QColor green();
QColor blue();
QColor orange();
QColor purple();
QColor cyan();
QColor red();
QColor accent(const QWidget* widget);
QColor secondary(const QWidget* widget);
} // namespace wizardcolor

// The text of `key` in the chosen interface language.
QString wizardText(std::string_view key);

enum class WizardFont { largeTitle, title2, title3, headline, body, callout, caption };
QFont wizardFont(const QWidget* widget, WizardFont role, bool bold = false);
// A label of `role` in `color` (an invalid colour keeps the palette's), plain text, wrapping.
QLabel* wizardLabel(const QString& text, WizardFont role, QColor color, QWidget* parent, bool bold = false);
// A symbol drawn `size` points square in `color`.
QLabel* wizardSymbol(std::string_view name, QColor color, int size, QWidget* parent);

// The icon, title and optional subtitle at the top of a step.
class OnboardingStepHeader : public QWidget {
public:
    OnboardingStepHeader(std::string icon, QColor color, std::string title, std::optional<std::string> subtitle,
                         QWidget* parent = nullptr);
};

// A step's page: a centred column with the step's insets and spacing, redrawn (`refresh`) on every
// announcement of the model and of the app's readings.
class OnboardingStepPage : public QWidget {
public:
    struct Insets {
        int spacing = 20;
        int top = 24;
        int bottom = 30;
    };
    OnboardingStepPage(OnboardingViewModel& model, OnboardingWizardServices& services, Insets insets, QWidget* parent);

    // Called once the page is built, then on every announcement.
    virtual void refresh() {}
    // Starts following the model and the readings, and refreshes.
    void follow();

protected:
    OnboardingViewModel& model_;
    OnboardingWizardServices& services_;
    QVBoxLayout* column_;
};

// A step whose main button is "Save & Continue": the error line and the navigation at the foot of its
// column, and the save of the model's draft on the main actor into the store's context (nothing while
// no store is open).
class OnboardingSaveStep : public OnboardingStepPage {
protected:
    using Save = asio::awaitable<void> (OnboardingViewModel::*)(platform::store::ModelContext& context);
    OnboardingSaveStep(OnboardingViewModel& model, OnboardingWizardServices& services, MainActor actor, Save save,
                       QWidget* parent);

    // The error line, the room left and the navigation, at the end of the column.
    void addSaveFooter();
    // The model's error; the main button while a save runs (`saving`), and whether the step's input can be
    // saved (`ready`).
    void refreshSaveFooter(bool saving, bool ready);

    MainActor actor_;

private:
    void save();

    Save save_;
    QLabel* error_ = nullptr;
    OnboardingNavigationButtons* navigation_ = nullptr;
};

} // namespace muvelo

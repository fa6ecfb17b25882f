/*
 * Pictures the first-run wizard step by step, then the approval guidance in two states of the
 * extension. A live wizard is built over the app's graph in a window of its own, with its own
 * defaults and a latency tester that measures nothing, and its model is moved from step to step.
 * The guidance views are built directly with fixed values and need no wizard.
 */
#include "app/screenshots/OnboardingScreenshots.h"
#include "app/screenshots/PictureSettling.h"

#include "app/extension/ExtensionApprovalGuidance.h"
#include "app/launch/AppGraph.h"
#include "app/launch/OnboardingWiring.h"
#include "app/onboarding/OnboardingWizardView.h"
#include "app/shell/MainActor.h"
#include "app/testing/ProxyLatencyTester.h"
#include "platform/defaults/UserDefaults.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <chrono>
#include <memory>

namespace muvelo {

namespace {

// The wizard's pictures test no proxy.
class UnmeasuredPictureProbe final : public ProxyLatencyTester::Probe {
public:
    // A default result returned without suspending: no proxy is contacted, whichever one is asked
    // for.
    asio::awaitable<ProxyLatencyTester::LatencyResult> measure(const UUID&, const std::string&) override {
        co_return ProxyLatencyTester::LatencyResult{};
    }
};

void settleOnboardingPicture() {
    processEventsFor(300);
}

// The widget has to be on screen already; unlike its settling, showing it is left to the caller.
bool saveOnboardingPicture(QWidget& widget, const QDir& folder, const QString& name) {
    settleOnboardingPicture();
    return saveSettledPicture(widget, folder, name);
}

// Gives the part of the file name for a step, which is not always the step's own name:
// installExtension becomes "install". The switch has no default, so a compiler can warn when a new
// step is left out; the return after it covers such a value.
const char* onboardingStepName(OnboardingStep step) {
    switch (step) {
    case OnboardingStep::welcome: return "welcome";
    case OnboardingStep::installExtension: return "install";
    case OnboardingStep::setupMethod: return "setup";
    case OnboardingStep::addProxy: return "proxy";
    case OnboardingStep::selectDefaultMode: return "global";
    case OnboardingStep::addRule: return "rule";
    case OnboardingStep::startProxy: return "ready";
    case OnboardingStep::notifications: return "notifications";
    case OnboardingStep::done: return "done";
    }
    return "step";
}

} // namespace

bool saveOnboardingScreenshots(AppGraph& configuration, const QDir& folder, const QString& suffix) {
    // The wizard as a first run shows it, 600 by 600, whatever the main window shows now.
    QTemporaryDir scratch;
    // Declared after the temporary folder, so it is gone before the folder is removed.
    platform::defaults::UserDefaults defaults(scratch.filePath("defaults.json").toStdString());
    // Handed to the wizard below, so it is declared first and outlives the window that holds it.
    ProxyLatencyTester latency(std::make_shared<UnmeasuredPictureProbe>(), defaults, configuration.actor().clock());
    std::unique_ptr<QWidget> host(makeLiveOnboardingWizard(configuration, latency, [] {}));
    host->resize(600, 600);
    host->show();
    QWidget& window = *host;
    // The wizard has no meta-object of its own: it is told apart by its type, not by a Qt cast.
    OnboardingWizardView* wizard = nullptr;
    // Searches all descendants and stops at the first match. If none matches, the last cast has
    // left the pointer null, which the next check catches.
    for (QWidget* child : window.findChildren<QWidget*>())
        if ((wizard = dynamic_cast<OnboardingWizardView*>(child)) != nullptr) break;
    if (!wizard) return false;
    bool allSaved = true;
    OnboardingViewModel& model = wizard->model();
    for (OnboardingStep step : allOnboardingSteps) {
        // The fields are filled before the wizard moves to the step, so the picture has a complete
        // proxy in it.
        if (step == OnboardingStep::addProxy) {
            model.setProxyName("Home");
            model.setProxyHost("192.168.1.20");
            model.setProxyPort("1080");
        }
        // Chosen just before its own step and kept for the steps after it, until the loop is over.
        if (step == OnboardingStep::selectDefaultMode) model.setSelectedDefaultMode(ProxyMode::proxy);
        // Skips the move when the wizard already stands on the step.
        if (model.currentStep() != step) model.goTo(step);
        allSaved = saveOnboardingPicture(window, folder, QStringLiteral("onboarding-") + onboardingStepName(step) + suffix) && allSaved;
    }
    model.setSelectedDefaultMode(ProxyMode::direct);

    // The guidance as the install step shows it while the extension waits or is turned off.
    struct Guided {
        ExtensionState state;
        const char* name;
    };
    const Guided guided[] = {{ExtensionState::awaitingApproval(), "onboarding-approval"},
                             {ExtensionState(ExtensionState::disabled), "onboarding-turned-off"}};
    for (const Guided& entry : guided) {
        QWidget frame;
        frame.setFixedWidth(520);
        auto* column = new QVBoxLayout(&frame);
        column->setContentsMargins(30, 24, 30, 24);
        // The 12 seconds are a fixed value and not a measured time, so they are the same on every
        // run.
        auto* view = new ExtensionApprovalGuidanceView(entry.state, ExtensionApprovalStatus::notFound, std::chrono::seconds(12), nullptr,
                                                       [] {}, &frame);
        // Opened by hand, so that the help text is part of the picture.
        view->setMissedDialogHelpExpanded(true);
        column->addWidget(view);
        frame.show();
        allSaved = saveOnboardingPicture(frame, folder, QString::fromLatin1(entry.name) + suffix) && allSaved;
    }
    return allSaved;
}

} // namespace muvelo

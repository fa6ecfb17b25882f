#include "app/screenshots/KillSwitchScreenshots.h"
#include "app/screenshots/PictureSettling.h"

#include "app/killswitch/KillSwitchInstallSheet.h"
#include "app/killswitch/KillSwitchShortfallViews.h"

#include <QApplication>
#include <QVBoxLayout>

namespace muvelo {

namespace {

// A sheet model that stays as the picture needs it and does nothing.
class PictureInstallModel final : public KillSwitchInstallSheetModel {
public:
    // These three fields are what varies between the pictures. They are set before the sheet is
    // built over the model; the other answers are the same for every sheet.
    KillSwitchExtensionReadiness ready = KillSwitchExtensionReadiness::available;
    ExtensionState state = ExtensionState(ExtensionState::installed);
    std::optional<KillSwitchFilterState> filterState;

    KillSwitchExtensionReadiness readiness() override { return ready; }
    ExtensionState extensionState() override { return state; }
    ExtensionApprovalStatus approvalStatus() override { return ExtensionApprovalStatus::awaitingApproval; }
    std::optional<KillSwitchFilterState> filter() override { return filterState; }
    // Constant, so no sheet is pictured in the middle of an install.
    bool isInstalling() override { return false; }
    AutoStartWatcher::Phase autoStartPhase() override { return AutoStartWatcher::Phase::finalized; }
    void standDownAutoStart(const std::string&) override {}
    // Returns at once instead of watching, so nothing changes the model's state while the picture
    // is taken.
    asio::awaitable<void> watchApproval(Seconds, Seconds, Seconds) override { co_return; }
    void requestUpgrade() override {}
    void requestInstall() override {}
    void requestSystemHostInstall() override {}
    void openRecommendedSettings() override {}
    void openFilterSettings() override {}
    asio::awaitable<void> installOrConfirm() override { co_return; }
};

} // namespace

bool saveKillSwitchScreenshots(const QDir& folder, const QString& suffix) {
    bool allSaved = true;
    // One row of the table, filled by position: the order of the fields has to match the
    // initializers below. An empty failure opens the sheet with no failure to report.
    struct Sheet {
        const char* name;
        KillSwitchExtensionReadiness readiness;
        ExtensionState state;
        std::optional<KillSwitchFilterState> filter;
        std::optional<KillSwitchInstallFailureCopy> failure;
    };
    // The re-enable row is the only one with a filter state; in the others the model answers that
    // there is none.
    const Sheet sheets[] = {
        {"sheet-kill-switch-install", KillSwitchExtensionReadiness::available, ExtensionState::installed, std::nullopt, std::nullopt},
        {"sheet-kill-switch-reenable-failed", KillSwitchExtensionReadiness::available, ExtensionState::installed,
         KillSwitchFilterState::disabled,
         KillSwitchInstallFailureCopy{"The content filter could not be enabled.", true,
                                     std::string("HostError 5: the filter was refused")}},
        // Refused under the local proxy: the system host's install is offered beside what to do.
        {"sheet-kill-switch-local-proxy", KillSwitchExtensionReadiness::available, ExtensionState::installed, std::nullopt,
         KillSwitchInstallFailureCopy{killSwitchTransparentCaptureStep, false,
                                     std::string("MuveloCore runs the local proxy"), true}},
        {"sheet-kill-switch-needs-update", KillSwitchExtensionReadiness::needsUpgrade, ExtensionState::installed, std::nullopt,
         std::nullopt},
        {"sheet-kill-switch-no-extension", KillSwitchExtensionReadiness::unavailable, ExtensionState::notInstalled, std::nullopt,
         std::nullopt},
        {"sheet-kill-switch-approval", KillSwitchExtensionReadiness::unavailable, ExtensionState::pendingApproval, std::nullopt,
         std::nullopt},
    };
    for (const Sheet& picture : sheets) {
        // A new model for every row, so nothing carries over from the sheet before. It is declared
        // ahead of the sheet, which uses it, and so outlives it.
        PictureInstallModel model;
        model.ready = picture.readiness;
        model.state = picture.state;
        model.filterState = picture.filter;
        KillSwitchInstallSheet sheet(model, [] {}, picture.failure);
        // The row's name and the suffix make the file name: with a suffix of "-x" the first row
        // gives "sheet-kill-switch-install-x".
        allSaved = saveShownPicture(sheet, folder, picture.name + suffix) && allSaved;
    }
    for (auto [cause, name] : {std::pair{KillSwitchShortfall::Cause::filterMissing, "missing"},
                               std::pair{KillSwitchShortfall::Cause::filterOff, "off"},
                               std::pair{KillSwitchShortfall::Cause::unanswered, "unanswered"}}) {
        // The frame lives on the stack and is the parent of the widgets made with new below, so
        // they are deleted with it at the end of each pass.
        QWidget frame;
        frame.setFixedWidth(560);
        auto* column = new QVBoxLayout(&frame);
        column->setContentsMargins(16, 16, 16, 16);
        column->setSpacing(16);
        column->addWidget(new KillSwitchShortfallCard({cause, 2}, [] {}, &frame));
        column->addWidget(new KillSwitchShortfallWarning(cause, [] {}, &frame));
        auto* explanation = new KillSwitchShortfallExplanation(cause, [] {}, &frame);
        // A child widget normally lets its parent's background show through; this makes the
        // explanation paint its own.
        explanation->setAutoFillBackground(true);
        column->addWidget(explanation);
        // The suffix is added after arg() has run, so a percent sign in it would not be taken for
        // a placeholder.
        allSaved = saveShownPicture(frame, folder, QString("kill-switch-shortfall-%1").arg(name) + suffix) && allSaved;
    }
    return allSaved;
}

} // namespace muvelo

#include "app/onboarding/OnboardingWizardView.h"

#include "app/backup/BackupImportSheet.h"
#include "app/onboarding/OnboardingStepViews.h"
#include "app/proxies/editing/TLSPreflight.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/Alert.h"
#include "app/uikit/Motion.h"
#include "app/uikit/Symbols.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace muvelo {

std::optional<std::size_t> onboardingProgressPosition(OnboardingStep step) {
    const OnboardingStep shown = step == OnboardingStep::setupMethod ? OnboardingStep::addProxy : step;
    for (std::size_t index = 0; index < onboardingProgressSteps.size(); ++index)
        if (onboardingProgressSteps[index] == shown) return index;
    return std::nullopt;
}

namespace {

QPixmap progressMarker(const QColor& fill, const QString& text, const QColor& textColor, bool check) {
    QPixmap pixmap(48, 48);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(QRectF(0, 0, 24, 24));
    if (check) {
        paintSymbol(painter, QRectF(6, 6, 12, 12), "checkmark", Qt::white);
    } else {
        QFont font = painter.font();
        font.setPixelSize(11);
        font.setWeight(QFont::DemiBold);
        painter.setFont(font);
        painter.setPen(textColor);
        painter.drawText(QRectF(0, 0, 24, 24), Qt::AlignCenter, text);
    }
    return pixmap;
}

} // namespace

OnboardingProgressHeader::OnboardingProgressHeader(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("progressHeader"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    for (std::size_t index = 0; index < onboardingProgressSteps.size(); ++index) {
        auto* entry = new QHBoxLayout();
        entry->setSpacing(6);
        markers_[index] = new QLabel(this);
        markers_[index]->setFixedSize(24, 24);
        labels_[index] = new QLabel(this);
        labels_[index]->setTextFormat(Qt::PlainText);
        labels_[index]->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        entry->addWidget(markers_[index]);
        entry->addWidget(labels_[index]);
        if (index + 1 < onboardingProgressSteps.size()) {
            connectors_[index] = new QWidget(this);
            connectors_[index]->setFixedHeight(2);
            connectors_[index]->setMinimumWidth(6);
            connectors_[index]->setAutoFillBackground(true);
            entry->addWidget(connectors_[index], 1);
        }
        row->addLayout(entry, index + 1 < onboardingProgressSteps.size() ? 1 : 0);
    }
}

void OnboardingProgressHeader::show(std::size_t position) {
    const QColor accent = palette().color(QPalette::Highlight);
    QColor later = palette().color(QPalette::PlaceholderText);
    QColor faint = later;
    faint.setAlphaF(0.3F);
    for (std::size_t index = 0; index < onboardingProgressSteps.size(); ++index) {
        marks_[index] = index < position ? Mark::done : index == position ? Mark::current : Mark::later;
        const QString number = QString::number(index + 1);
        switch (marks_[index]) {
        case Mark::done: markers_[index]->setPixmap(progressMarker(QColor(0x34, 0xC7, 0x59), QString(), Qt::white, true)); break;
        case Mark::current: markers_[index]->setPixmap(progressMarker(accent, number, Qt::white, false)); break;
        case Mark::later: markers_[index]->setPixmap(progressMarker(faint, number, later, false)); break;
        }
        labels_[index]->setText(AppLanguage::localizedForCurrentChoice(shortLabel(onboardingProgressSteps[index])));
        QFont font = this->font();
        font.setPointSizeF(font.pointSizeF() * 0.85);
        font.setWeight(marks_[index] == Mark::current ? QFont::DemiBold : QFont::Normal);
        labels_[index]->setFont(font);
        QPalette labelPalette = labels_[index]->palette();
        labelPalette.setColor(QPalette::WindowText, marks_[index] == Mark::later ? later : palette().color(QPalette::WindowText));
        labels_[index]->setPalette(labelPalette);
        if (index < connectors_.size()) {
            QPalette bar = connectors_[index]->palette();
            bar.setColor(QPalette::Window, index < position ? accent : faint);
            connectors_[index]->setPalette(bar);
        }
    }
}

QString OnboardingProgressHeader::markerText(std::size_t entry) const {
    return marks_[entry] == Mark::done ? QString() : QString::number(entry + 1);
}

QString OnboardingProgressHeader::label(std::size_t entry) const { return labels_[entry]->text(); }

OnboardingWizardView::OnboardingWizardView(OnboardingDependencies& dependencies, OnboardingBackupRestore& restore,
                                           OnboardingWizardServices& services, std::function<void()> onComplete, MainActor actor,
                                           QWidget* parent)
    : QWidget(parent), services_(services), onComplete_(std::move(onComplete)), actor_(actor),
      model_(new OnboardingViewModel(dependencies, restore, this)), header_(new OnboardingProgressHeader(this)),
      headerRow_(new QWidget(this)), stepArea_(new QWidget(this)) {
    setObjectName(QStringLiteral("onboarding"));
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* headerLayout = new QVBoxLayout(headerRow_);
    headerLayout->setContentsMargins(40, 20, 40, 0);
    headerLayout->addWidget(header_);
    column->addWidget(headerRow_);
    stepArea_->setObjectName(QStringLiteral("stepArea"));
    stepArea_->installEventFilter(this);
    column->addWidget(stepArea_, 1);
    follow();
}

OnboardingWizardView::~OnboardingWizardView() {
    // The sheets are the wizard's children; their close handlers must not reach a model being torn down.
    if (killSwitchSheet_) killSwitchSheet_->disconnect(this);
    if (importSheet_) importSheet_->disconnect(this);
}

void OnboardingWizardView::follow() {
    connect(model_, &OnboardingViewModel::changed, this, [this] {
        if (shownStep_ != model_->currentStep()) showStep(model_->currentStep());
        const bool tlsWanted = model_->showingTLSWarning();
        if (tlsWanted && !tlsWarning_) QTimer::singleShot(0, this, [this] { presentTLSWarning(); });
        if (!tlsWanted && tlsWarning_) tlsWarning_->close();
        const bool sheetWanted = model_->showingKillSwitchInstall();
        if (sheetWanted && !killSwitchSheet_) QTimer::singleShot(0, this, [this] { presentKillSwitchSheet(); });
        if (!sheetWanted && killSwitchSheet_) killSwitchSheet_->close();
        if (model_->restorePlan() && !importSheet_) QTimer::singleShot(0, this, [this] { presentImportSheet(); });
    });
    showStep(model_->currentStep());
}

void OnboardingWizardView::showStep(OnboardingStep step) {
    shownStep_ = step;
    const bool replacing = page_ != nullptr;
    const bool moving = replacing && isVisible() && stepArea_->width() > 0;
    // Going forward the steps move towards the leading edge: the new one comes from the trailing side.
    const double towards = model_->isGoingForward() ? -stepArea_->width() : stepArea_->width();
    if (page_) {
        // The old step's picture leaves while the new step is already live.
        if (moving) leaveMoving(*page_, QPointF(towards, 0), stepTransition);
        page_->hide();
        page_->deleteLater();
        page_ = nullptr;
    }
    page_ = makeOnboardingStepPage(step, *model_, services_, actor_, this, onComplete_, stepArea_);
    page_->setGeometry(stepArea_->rect());
    page_->show();
    if (moving) enterMoving(*page_, QPointF(-towards, 0), stepTransition);
    const auto position = onboardingProgressPosition(step);
    headerRow_->setVisible(position.has_value());
    if (position) header_->show(*position);
}

void OnboardingWizardView::presentTLSWarning() {
    if (tlsWarning_ || !model_->showingTLSWarning()) return;
    const std::optional<TLSPreflightFailure>& finding = model_->tlsWarningFinding();
    // The proxy form's alert of the same name: Return and Escape cancel, only a press saves anyway.
    AppAlert* alert = makeAlert({QMessageBox::Warning, wizardText("TLS Verification Failed"),
                                 tlsHandshakeFailureMessage(model_->proxyType(), finding ? finding->rejection : std::nullopt,
                                                            AppLanguage::currentChoice()),
                                 {{wizardText("Save Anyway")}, {wizardText("Cancel"), AlertButtonKind::cancel}},
                                 1},
                                this);
    alert->setObjectName(QStringLiteral("tlsWarning"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    QPushButton* save = alert->button(0);
    save->setObjectName(QStringLiteral("saveAnyway"));
    alert->button(1)->setObjectName(QStringLiteral("cancel"));
    connect(alert, &QMessageBox::finished, this, [this, alert, save] {
        const bool saveAnyway = alert->clickedButton() == save;
        platform::store::ModelContext* context = services_.modelContext();
        if (saveAnyway && context) model_->confirmTLSWarning(*context);
        else if (model_->showingTLSWarning()) model_->setShowingTLSWarning(false);
    });
    tlsWarning_ = alert;
    alert->open();
}

void OnboardingWizardView::presentKillSwitchSheet() {
    if (killSwitchSheet_ || !model_->showingKillSwitchInstall()) return;
    QPointer<OnboardingViewModel> model(model_);
    killSwitchSheet_ = services_.presentKillSwitchInstall(
        this, [model] { if (model) model->killSwitchInstalled(); },
        [model] {
            if (model && model->showingKillSwitchInstall()) model->setShowingKillSwitchInstall(false);
        });
    if (killSwitchSheet_) killSwitchSheet_->setObjectName(QStringLiteral("killSwitchSheet"));
}

void OnboardingWizardView::presentImportSheet() {
    if (importSheet_ || !model_->restorePlan()) return;
    BackupImporting* importer = services_.backupImporter();
    if (!importer) {
        model_->clearRestorePlan();
        return;
    }
    QPointer<OnboardingViewModel> model(model_);
    auto* sheet = new BackupImportSheet(*model_->restorePlan(), wizardText("Restore"), BackupImportSheet::Completion::dismiss,
                                        [model](const BackupImportResult& result) {
                                            if (model) model->finishRestore(result);
                                        },
                                        *importer, actor_, this);
    sheet->setObjectName(QStringLiteral("importSheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    connect(sheet, &QDialog::finished, this, [this] {
        if (model_->restorePlan()) model_->clearRestorePlan();
    });
    importSheet_ = sheet;
    sheet->open();
}

bool OnboardingWizardView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == stepArea_ && event->type() == QEvent::Resize && page_) page_->setGeometry(stepArea_->rect());
    return QWidget::eventFilter(watched, event);
}

void OnboardingWizardView::changeEvent(QEvent* event) {
    // A new interface language redraws the step in it.
    if (event->type() == QEvent::LanguageChange && shownStep_) {
        QTimer::singleShot(0, this, [this] { showStep(model_->currentStep()); });
    }
    QWidget::changeEvent(event);
}

OnboardingStepPage* makeOnboardingStepPage(OnboardingStep step, OnboardingViewModel& model, OnboardingWizardServices& services,
                                           MainActor actor, QWidget* wizard, std::function<void()> onComplete, QWidget* parent) {
    switch (step) {
    case OnboardingStep::welcome: return makeWelcomeStep(model, services, parent);
    case OnboardingStep::installExtension: return makeInstallExtensionStep(model, services, actor, parent);
    case OnboardingStep::setupMethod: return makeSetupMethodStep(model, services, wizard, parent);
    case OnboardingStep::addProxy: return makeProxyStep(model, services, actor, parent);
    case OnboardingStep::selectDefaultMode: return makeGlobalBehaviourStep(model, services, parent);
    case OnboardingStep::addRule: return makeFirstRuleStep(model, services, actor, wizard, parent);
    case OnboardingStep::startProxy: return makeReadyStep(model, services, actor, parent);
    case OnboardingStep::notifications: return makeNotificationsStep(model, services, actor, parent);
    case OnboardingStep::done: break;
    }
    return makeDoneStep(model, services, std::move(onComplete), parent);
}

} // namespace muvelo

/*
 * Builds the About tab and the dialogs it opens, and passes what the user chooses to
 * AboutTabModel. Dialogs are shown with open(), which returns at once, so their answers arrive
 * through signals; each deletes itself on closing, and the tab's guarded pointers then turn null.
 * The uninstall goes from confirmUninstall() through startUninstall() to an UninstallProgressView,
 * which owns one run, starts it when shown and redraws itself from the run's signals. The tab's
 * own row texts are set in retranslate(), while a dialog takes its texts when it is made.
 */
#include "app/settings/AboutTab.h"

#include "app/settings/SettingsPageText.h"
#include "app/uikit/Alert.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/ScrolledPage.h"

#include <QApplication>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>


namespace muvelo {

namespace {

// Hands the new label and button back through the reference parameters, which the constructor
// binds to the tab's members. Both are still without text here; retranslate() fills them in. The
// box owns everything in the row.
QGroupBox* aboutRowBox(QWidget* parent, QLabel*& title, QPushButton*& button, const char* name, QWidget* help = nullptr) {
    auto* box = new QGroupBox(parent);
    box->setObjectName(name);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(4, 8, 4, 8);
    row->setSpacing(6);
    title = new QLabel(box);
    row->addWidget(title);
    if (help) {
        // The box becomes the help's parent, so the help is deleted together with its row.
        help->setParent(box);
        row->addWidget(help);
    }
    row->addStretch(1);
    button = new QPushButton(box);
    row->addWidget(button);
    return box;
}

// name() writes the colour as #rrggbb, so QColor(0xf0, 0x8c, 0x00) becomes the rule "QPushButton {
// color: #f08c00; }".
void tintAboutButton(QPushButton* button, const QColor& colour) {
    button->setStyleSheet(QString("QPushButton { color: %1; }").arg(colour.name()));
}

} // namespace

// Takes ownership of the run, so closing and deleting the sheet also destroys the run. Nothing is
// started here: the signals are connected first, and showEvent() starts the run later, so no phase
// or failure of it is missed.
UninstallProgressView::UninstallProgressView(std::unique_ptr<UninstallRunModel> run, QWidget* parent)
    : QDialog(parent), run_(std::move(run)) {
    setObjectName("UninstallProgressView");
    // Blocks the window the sheet belongs to, but not the app's other windows.
    setWindowModality(Qt::WindowModal);
    setFixedWidth(360);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    pages_ = new QStackedWidget(this);
    column->addWidget(pages_);

    // The order in which the two pages are added fixes their indexes: this one is 0 and the
    // completion page is 1. followPhase() and showsCompletion() rely on those numbers.
    auto* running = new QWidget(pages_);
    running->setFixedHeight(200);
    auto* runningColumn = new QVBoxLayout(running);
    runningColumn->setContentsMargins(20, 20, 20, 20);
    runningColumn->setSpacing(16);
    runningColumn->addStretch(1);
    auto* spinner = new QProgressBar(running);
    // An empty range turns the bar into a busy indicator, as the run reports phases and no share
    // of work done.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(140);
    runningColumn->addWidget(spinner, 0, Qt::AlignCenter);
    progressText_ = new QLabel(running);
    progressText_->setObjectName("uninstallProgressText");
    // Failure messages are shown here too; as plain text, characters such as < appear as they are
    // and are not read as markup.
    progressText_->setTextFormat(Qt::PlainText);
    progressText_->setWordWrap(true);
    progressText_->setAlignment(Qt::AlignCenter);
    // A palette role rather than a fixed colour, so the text follows a change of theme.
    progressText_->setForegroundRole(QPalette::PlaceholderText);
    runningColumn->addWidget(progressText_);
    runningColumn->addStretch(1);
    // The deactivation waits on the host, approval included, and ends at once; an earlier step ends
    // within its bound first.
    cancel_ = new QPushButton(settingsPageText("Cancel"), running);
    cancel_->setObjectName("uninstallCancel");
    // Return cancels, as Escape does: stopping is the safe answer while the removal waits.
    cancel_->setDefault(true);
    // Only asks the run to stop. The sheet stays open until the run fails as a result and the
    // failure alert is closed.
    connect(cancel_, &QPushButton::clicked, this, [this] { run_->cancel(); });
    runningColumn->addWidget(cancel_, 0, Qt::AlignCenter);
    pages_->addWidget(running);

    auto* done = new QWidget(pages_);
    done->setFixedHeight(220);
    auto* doneColumn = new QVBoxLayout(done);
    doneColumn->setContentsMargins(20, 0, 20, 16);
    doneColumn->setSpacing(16);
    doneColumn->addStretch(1);
    auto* check = new QLabel(QString::fromUtf8("\u2714"), done);
    QFont big = check->font();
    big.setPointSize(30);
    check->setFont(big);
    check->setStyleSheet("color: #34a853;");
    doneColumn->addWidget(check, 0, Qt::AlignCenter);
    auto* headline = new QLabel(settingsPageText("Uninstall Completed"), done);
    QFont bold = headline->font();
    bold.setWeight(QFont::DemiBold);
    headline->setFont(bold);
    doneColumn->addWidget(headline, 0, Qt::AlignCenter);
    auto* hint = new QLabel(settingsPageText("Please remove the Muvelo program or package yourself."), done);
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignCenter);
    hint->setForegroundRole(QPalette::PlaceholderText);
    doneColumn->addWidget(hint);
    doneColumn->addStretch(1);
    quit_ = new QPushButton(settingsPageText("Quit"), done);
    quit_->setObjectName("uninstallQuit");
    quit_->setDefault(true);
    connect(quit_, &QPushButton::clicked, this, [this] { run_->revealAppAndQuit(); });
    doneColumn->addWidget(quit_, 0, Qt::AlignCenter);
    pages_->addWidget(done);

    // Connected once both pages exist, since followPhase() uses the stack, the progress text and
    // the Cancel button.
    connect(run_.get(), &UninstallRunModel::phaseChanged, this, &UninstallProgressView::followPhase);
    connect(run_.get(), &UninstallRunModel::failed, this, &UninstallProgressView::showFailure);
    // The signal tells of changes only, so the first state has to be read by hand. With no
    // uninstall under way yet, cancellable() is false and Cancel starts out disabled.
    followPhase();
}

QString UninstallProgressView::shownText() const { return progressText_->text(); }

QString UninstallProgressView::errorMessage() const { return settingsPageText(run_->failure().value_or(std::string())); }

bool UninstallProgressView::showsCompletion() const { return pages_->currentIndex() == 1; }

// Reads the whole state from the run on each call instead of tracking steps, so an extra call does
// no harm.
void UninstallProgressView::followPhase() {
    const UninstallPhase& phase = run_->phase();
    pages_->setCurrentIndex(run_->completed() ? 1 : 0);
    // The failed phase is written on the running page as well; the alert from showFailure() comes
    // on top of it.
    if (phase.phaseCase() == UninstallPhase::Case::failed) {
        progressText_->setText(settingsPageText("Uninstall failed: ") + settingsPageText(phase.message()));
    } else {
        progressText_->setText(settingsPageText(phase.displayText()));
    }
    // Goes off once data is being cleaned and stays off at the end, where cancellable() answers
    // false.
    cancel_->setEnabled(run_->cancellable());
    adjustSize();
}

void UninstallProgressView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A widget can be shown more than once, for example after being hidden; start() ignores the
    // later calls, so the uninstall is not run twice.
    run_->start();
}

// The run stores its failure before it emits failed(), so errorMessage() already has the text for
// the alert.
void UninstallProgressView::showFailure() {
    AppAlert* box = makeAlert({QMessageBox::Warning, settingsPageText("Uninstall Failed"), errorMessage(), {{settingsPageText("OK")}}}, this);
    box->setObjectName("uninstallFailedAlert");
    box->setAttribute(Qt::WA_DeleteOnClose);
    // finished comes for each way of closing the alert, Escape included, so the sheet cannot be
    // left behind with a dead run. done() also deletes the sheet when WA_DeleteOnClose is set, as
    // startUninstall() does.
    connect(box, &QMessageBox::finished, this, [this] { done(QDialog::Rejected); });
    failure_ = box;
    box->open();
}

// Escape and the window's close button both end up here, and QDialog ignores a close request when
// the dialog is still visible after reject(). Doing nothing is therefore enough to keep the sheet
// open.
void UninstallProgressView::reject() {
    // While the run goes on, and after success, only the sheet's own controls end it.
    if (run_->failure()) QDialog::reject();
}

AboutTab::AboutTab(AboutServices& services, UninstallService& uninstall, ThirdPartyLicenseFolders licenses, MainActor actor,
                   QWidget* parent)
    : QWidget(parent), model_(std::make_unique<AboutTabModel>(services, uninstall, std::move(actor))),
      licenseFolders_(std::move(licenses)) {
    setObjectName("AboutTab");
    const ui::ScrolledPage page = ui::scrolledPage(*this, {QMargins(20, 20, 20, 20), 30}, Qt::ScrollBarAlwaysOn);
    QWidget* content = page.body;
    QVBoxLayout* column = page.column;

    auto* header = new QGroupBox(content);
    header->setObjectName("aboutHeader");
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(4, 12, 4, 12);
    headerRow->setSpacing(16);
    auto* logo = new QLabel(header);
    logo->setObjectName("aboutLogo");
    // An app without a window icon gets the style's computer icon, so the logo is not left blank.
    const QIcon appIcon = QApplication::windowIcon().isNull() ? style()->standardIcon(QStyle::SP_ComputerIcon)
                                                              : QApplication::windowIcon();
    logo->setPixmap(appIcon.pixmap(64, 64));
    logo->setFixedSize(64, 64);
    headerRow->addWidget(logo);
    auto* names = new QVBoxLayout();
    names->setSpacing(4);
    auto* name = new QLabel("Muvelo", header);
    QFont title = name->font();
    title.setPointSizeF(title.pointSizeF() * 1.5);
    title.setWeight(QFont::DemiBold);
    name->setFont(title);
    names->addWidget(name);
    version_ = new QLabel(header);
    version_->setObjectName("aboutVersion");
    version_->setTextFormat(Qt::PlainText);
    QFont mono("monospace");
    // Where no font is called "monospace", the hint makes Qt look for another fixed-width one.
    mono.setStyleHint(QFont::Monospace);
    version_->setFont(mono);
    version_->setForegroundRole(QPalette::PlaceholderText);
    names->addWidget(version_);
    headerRow->addLayout(names);
    headerRow->addStretch(1);
    column->addWidget(header);

    // The call sets feedbackTitle_ and feedback_, so the button can be connected only after it.
    // The rows below work the same way.
    column->addWidget(aboutRowBox(content, feedbackTitle_, feedback_, "aboutFeedback"));
    connect(feedback_, &QPushButton::clicked, this, [this] { model_->sendFeedback(this); });
    column->addWidget(aboutRowBox(content, licensesTitle_, licenses_, "aboutLicenses"));
    connect(licenses_, &QPushButton::clicked, this, &AboutTab::showLicenses);
    column->addWidget(aboutRowBox(content, reinstallTitle_, reinstall_, "aboutReinstall",
                                  HelpGlyph::explaining("If the system extension is in a broken state, try reinstalling it.")));
    tintAboutButton(reinstall_, QColor(0xf0, 0x8c, 0x00));
    connect(reinstall_, &QPushButton::clicked, this, &AboutTab::reinstall);
    column->addWidget(aboutRowBox(content, uninstallTitle_, uninstall_, "aboutUninstall"));
    tintAboutButton(uninstall_, QColor(0xd7, 0x3a, 0x3a));
    connect(uninstall_, &QPushButton::clicked, this, &AboutTab::confirmUninstall);
    column->addStretch(1);
    // The body goes into the scroll area only after its layout has been filled, as QScrollArea
    // expects.
    page.area->setWidget(content);
    // Needs all the labels and buttons made above, since it uses them without a check.
    retranslate();
    updateRows();
}

// Runs at construction and at each change of language, so it must stay repeatable: it replaces
// texts and creates nothing. Dialogs already open are not touched.
void AboutTab::retranslate() {
    const std::optional<std::string> version = model_->appVersion();
    // Without a version the label is hidden, so it leaves no blank line under the name.
    version_->setVisible(version.has_value());
    version_->setText(version ? settingsPageText("Version ") + QString::fromStdString(*version) : QString());
    feedbackTitle_->setText(settingsPageText("Send Feedback"));
    feedback_->setText(settingsPageText("Open GitHub"));
    licensesTitle_->setText(settingsPageText("Third-Party Licenses"));
    licenses_->setText(settingsPageText("View"));
    reinstallTitle_->setText(settingsPageText("Reinstall System Extension"));
    reinstall_->setText(settingsPageText("Reinstall"));
    uninstallTitle_->setText(settingsPageText("Completely Uninstall Muvelo"));
    uninstall_->setText(settingsPageText("Uninstall"));
}

// Reads the state once. The tab does not watch it, so this slot has to be called again when the
// state changes.
void AboutTab::updateRows() { reinstall_->setEnabled(model_->offersReinstall()); }

void AboutTab::showLicenses() {
    // One sheet at a time. The guarded pointer turns null when the closed sheet is deleted, and
    // the button then works again.
    if (licensesSheet_) return;
    auto* sheet = new ThirdPartyLicensesView(ThirdPartyNotice::all(), licenseFolders_, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    licensesSheet_ = sheet;
    sheet->open();
}

void AboutTab::reinstall() {
    // The model is asked first: true means the reinstall was handed on and there is nothing to
    // show. False means this copy was replaced on disk, and the offer is made unless one is
    // already open.
    if (model_->reinstall() || reopenOffer_) return;
    AppAlert* box = makeAlert({QMessageBox::Information, settingsPageText("Reinstall System Extension"),
                               settingsPageText("Muvelo was updated on this computer. Reopen it to use the new version, "
                                                "then reinstall the system extension if it is still needed."),
                               {{settingsPageText("Cancel"), AlertButtonKind::cancel}, {settingsPageText("Reopen")}}},
                              this);
    box->setObjectName("reinstallReopenOffer");
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Buttons are numbered in the order of the list above: 0 is Cancel and 1 is Reopen. Reordering
    // the list would attach the action to the wrong button.
    QPushButton* reopen = box->button(1);
    reopen->setObjectName("reinstallReopen");
    connect(reopen, &QPushButton::clicked, this, [this] { model_->reopenApp(); });
    reopenOffer_ = box;
    box->open();
}

void AboutTab::confirmUninstall() {
    // Return must never start what cannot be undone.
    AppAlert* box = makeAlert({QMessageBox::Warning, settingsPageText("Completely Uninstall Muvelo?"),
                               settingsPageText("This will remove the system extension, network configurations, and all app "
                                                "data from this computer. The Muvelo program or package must be removed "
                                                "manually."),
                               {{settingsPageText("Cancel"), AlertButtonKind::cancel},
                                {settingsPageText("Uninstall"), AlertButtonKind::destructive}}},
                              this);
    box->setObjectName("uninstallConfirmation");
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* confirm = box->button(1);
    confirm->setObjectName("uninstallConfirm");
    // Tied to this one button, not to the box closing, so Cancel and Escape start nothing.
    connect(confirm, &QPushButton::clicked, this, &AboutTab::startUninstall);
    confirmation_ = box;
    box->open();
}

// Each sheet gets a run of its own, because a run starts only once; trying again after a failure
// needs a new one. Opening the sheet starts the uninstall with no further question, so call this
// only after the confirmation.
void AboutTab::startUninstall() {
    auto* sheet = new UninstallProgressView(model_->makeUninstallRun(), this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    progress_ = sheet;
    sheet->open();
}

void AboutTab::changeEvent(QEvent* event) {
    // Qt sends this event when a translator is installed or removed. The base class still gets it,
    // as it does all the others.
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

} // namespace muvelo

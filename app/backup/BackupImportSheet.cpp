/*
 * Builds the import dialog as a stack of two pages and runs the import between them. The plan page
 * is made in the constructor, and its fields write each edit straight into passwords_ or answers_,
 * which startImport() copies into a coroutine on the actor's executor. importing_ is the shared
 * gate: it disables both buttons, shows the busy bar and makes reject() and closeEvent() refuse. A
 * failure returns to the plan page with the typed texts intact, so the import can be tried again.
 * A success goes to onImported_ first, then either closes the dialog or stores the result and
 * builds the summary page from it.
 */
#include "app/backup/BackupImportSheet.h"

#include "app/shell/AppLanguage.h"
#include "app/snapshot/RuleFilterIssueText.h"
#include "app/uikit/DeclaredLayout.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <variant>

namespace muvelo {

namespace {

// The text is looked up once, when the label is made; a later change of language does not alter
// labels already on the page.
QString importText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

// Wrapping is on by default because most texts here are sentences in a sheet of fixed width;
// callers with one-line names turn it off again. A null style leaves the label's look to its
// parent.
QLabel* importLabel(const QString& text, const char* name, QWidget* parent, const char* style = nullptr) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    if (style) label->setStyleSheet(QString::fromLatin1(style));
    return label;
}

constexpr const char* importSecondary = "color: palette(placeholder-text);";
constexpr const char* importOrange = "color: #d9730d;";

} // namespace

BackupImportSheet::BackupImportSheet(BackupImportPlan plan, QString confirmTitle, Completion completion,
                                     std::function<void(const BackupImportResult&)> onImported, BackupImporting& importer,
                                     MainActor actor, QWidget* parent)
    : QDialog(parent),
      plan_(std::move(plan)),
      confirmTitle_(std::move(confirmTitle)),
      completion_(completion),
      onImported_(std::move(onImported)),
      importer_(importer),
      actor_(std::move(actor)) {
    setWindowModality(Qt::WindowModal);
    setFixedWidth(460);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    pages_ = new QStackedWidget(this);
    layout->addWidget(pages_);
    // The first page added to a QStackedWidget becomes its current one, so the plan shows without
    // a further call. This also sets failureLabel_, cancel_ and confirm_, which updateImporting()
    // uses without a null check.
    pages_->addWidget(makePlanPage());
}

BackupImportSheet::~BackupImportSheet() {
    // The token goes before the cancel, so if the coroutine resumes from here on, its alive check
    // fails and it leaves without touching the sheet's members.
    alive_.reset();
    if (task_) task_->cancel();
}

QWidget* BackupImportSheet::makePlanPage() {
    auto* page = new QWidget(this);
    QVBoxLayout* column = ui::columnOn(page, {planHeading(page), countsBox(page)}, {QMargins(20, 20, 20, 20), 16});
    // With nothing to ask for, the call is skipped; addSecretEntries() would otherwise still add
    // its empty rows widget to the column.
    if (!plan_.proxiesNeedingPassword.empty() || !plan_.secretsNotCarried.empty()) addSecretEntries(*column, page);
    if (plan_.currentProxyCount > 0 || plan_.currentRuleCount > 0) {
        column->addWidget(importLabel(QStringLiteral("\u26A0 ") +
                                          importText("Everything set up on this computer \u2014 proxies, configurations and rules "
                                                     "\u2014 will be replaced. A copy is saved first, so you can import it back."),
                                      "warning", page, importOrange));
        if (plan_.currentSecretsLocked) {
            column->addWidget(importLabel(QStringLiteral("\u26A0 ") +
                                              importText("Some passwords and links on this computer are locked in the secret "
                                                         "store: the copy saved first cannot hold them, and the import replaces "
                                                         "them. Unlock the secret store first to keep them."),
                                          "lockedWarning", page, importOrange));
        }
    }
    // Made once and kept hidden; updateImporting() fills and shows it after a failed import and
    // hides it again when a new attempt starts.
    failureLabel_ = importLabel(QString(), "failure", page, "color: #d1242f;");
    failureLabel_->hide();
    ui::append(*column, {failureLabel_, planButtons(page)});
    return page;
}

// The title, and when and by which version the backup was made.
QVBoxLayout* BackupImportSheet::planHeading(QWidget* page) const {
    // In the form every dialog writes a backup's or a snapshot's date in.
    const QDateTime exported = QDateTime::fromSecsSinceEpoch(qint64(plan_.backup.exportedAt.timeIntervalSince1970())).toLocalTime();
    // arg() with two values fills both markers in one pass, so a percent sign and digit inside the
    // version text are not taken for a marker, and a translation may put the two in either order.
    return ui::column({importLabel(importText("Import Backup"), "title", page, "font-weight: 600;"),
                       importLabel(importText("Exported %1 by Muvelo %2")
                                       .arg(AppLanguage::abbreviatedDateTime(exported),
                                            QString::fromStdString(plan_.backup.appVersion)),
                                   "exported", page, importSecondary)},
                      {.spacing = 4});
}

// What the backup holds, a name and its count a line; the kinds it has none of are left out.
QFrame* BackupImportSheet::countsBox(QWidget* page) const {
    auto* box = new QFrame(page);
    box->setObjectName(QStringLiteral("counts"));
    // The #counts selector matches the object name set just above and keeps the background and
    // rounded corners off the labels inside the box.
    box->setStyleSheet(QStringLiteral("#counts { background: palette(base); border-radius: 8px; }"));
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(12, 12, 12, 12);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(6);
    const QLocale locale;
    const auto row = [&](const char* label, const QString& value) {
        // An empty QGridLayout already reports one row, so the first entry lands in row 1, the
        // next in row 2 and so on; row 0 stays empty and takes no height.
        const int at = grid->rowCount();
        auto* name = importLabel(importText(label), "", box, importSecondary);
        name->setWordWrap(false);
        // The object name is built from the untranslated key, for example "count:Rules" beside
        // "value:Rules", so it stays the same in every interface language.
        name->setObjectName(QStringLiteral("count:") + QString::fromLatin1(label));
        grid->addWidget(name, at, 0);
        auto* shown = importLabel(value, "", box);
        shown->setObjectName(QStringLiteral("value:") + QString::fromLatin1(label));
        grid->addWidget(shown, at, 1);
    };
    // Proxies, Configurations and Rules get a row even when their count is 0; the other rows
    // appear only when there is something to show. Configurations and rules are counted from the
    // backup itself, the rest comes from figures stored in the plan.
    row("Proxies", locale.toString(plan_.proxyCount));
    if (plan_.subscriptionCount > 0) row("Subscriptions", locale.toString(plan_.subscriptionCount));
    if (plan_.groupCount > 0) row("Policy Groups", locale.toString(plan_.groupCount));
    row("Configurations", locale.toString(qlonglong(plan_.backup.configuration.configurations.size())));
    row("Rules", locale.toString(qlonglong(plan_.backup.configuration.rules.size())));
    if (plan_.activeConfigurationName) row("Active configuration", QString::fromStdString(*plan_.activeConfigurationName));
    // Column 2 holds no widget; giving it the stretch makes it take the spare width, so names and
    // values stay together at the left.
    grid->setColumnStretch(2, 1);
    return box;
}

QString BackupImportSheet::secretFieldLabel(std::string_view field) {
    if (field == "proxies.shadowsocks.shadowTLS.password") return importText("ShadowTLS Password");
    if (field == "proxies.hysteria2.obfuscation.password") return importText("Obfuscation Password");
    if (field == "proxies.ssh.privateKey") return importText("Private Key");
    if (field == "proxies.tls.clientIdentity") return importText("Client Certificate");
    if (field == "proxies.subscription.link") return importText("Subscription Link");
    // The fallback for every name not matched above. A new kind of secret needs its own line here,
    // or both the form and the summary call it a password.
    return importText("Password");
}

// Why the secrets are asked for, then a field for each (or, for key material, what to do after the
// import); four or more scroll in a fixed height.
void BackupImportSheet::addSecretEntries(QVBoxLayout& column, QWidget* page) {
    // One subscription among the entries is enough to switch to the wording that mentions links,
    // and one secret that cannot be typed is enough to add the note on keys and certificates.
    bool anySubscription = false, anyKey = false;
    for (const auto& entry : plan_.proxiesNeedingPassword) anySubscription = anySubscription || entry.isSubscription;
    for (const auto& entry : plan_.secretsNotCarried) anyKey = anyKey || !entry.typable;
    if (!plan_.proxiesNeedingPassword.empty()) {
        column.addWidget(importLabel(
            anySubscription ? importText("These proxies had a password, and these subscriptions a link, which a backup does not "
                                         "carry. Enter them now, or later in Proxies and Subscriptions.")
                            : importText("These proxies had a password, which a backup does not carry. Enter it now, or later in "
                                         "Proxies."),
            "explanation", page, importSecondary));
    }
    if (!plan_.secretsNotCarried.empty()) {
        column.addWidget(importLabel(importText("This file was sealed with a key this computer does not have, so these secrets are "
                                                "not carried. Enter them now, or later in Proxies."),
                                     "notCarriedExplanation", page, importSecondary));
        if (anyKey) {
            column.addWidget(importLabel(importText("Keys and certificates cannot be typed: choose their files again in Proxies after "
                                                    "the import."),
                                         "notCarriedKeys", page, importSecondary));
        }
    }
    auto* rows = new QWidget(page);
    rows->setObjectName(QStringLiteral("entries"));
    QVBoxLayout* list = ui::columnOn(rows, {}, {ui::flush, 8});
    for (const auto& entry : plan_.proxiesNeedingPassword) list->addLayout(secretEntry(entry, rows));
    for (const auto& entry : plan_.secretsNotCarried) list->addLayout(notCarriedEntry(entry, rows));
    // Both lists count together: two passwords and one uncarried secret make 3 and sit directly in
    // the column, while two of each make 4 and go into the scroll area.
    if (plan_.proxiesNeedingPassword.size() + plan_.secretsNotCarried.size() < 4) return column.addWidget(rows);
    auto* scroll = new QScrollArea(page);
    scroll->setObjectName(QStringLiteral("entriesScroll"));
    scroll->setFixedHeight(150);
    // Lets the rows widget follow the width of the viewport, so the stretch in each row can still
    // push its field to the trailing edge.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The scroll area takes over ownership of the rows widget, which until now was a child of the
    // page.
    scroll->setWidget(rows);
    column.addWidget(scroll);
}

// The entry's name over its address (or "Subscription"), and its field at the trailing edge.
QHBoxLayout* BackupImportSheet::secretEntry(const BackupImportPlan::ProxyNeedingPassword& entry, QWidget* rows) {
    auto* name = importLabel(QString::fromStdString(entry.name), "entryName", rows);
    auto* detail = importLabel(entry.isSubscription ? importText("Subscription") : QString::fromStdString(entry.address), "entryDetail",
                               rows, importSecondary);
    name->setWordWrap(false);
    detail->setWordWrap(false);
    auto* field = new QLineEdit(rows);
    field->setObjectName(QStringLiteral("secret:") + QString::fromStdString(entry.id.uuidString()));
    // Hides what is typed for links and UUIDs as well, not only for passwords.
    field->setEchoMode(QLineEdit::Password);
    field->setFixedWidth(180);
    // The subscription test comes first, so an entry with both flags set is asked for its link.
    field->setPlaceholderText(entry.isSubscription ? importText("Subscription Link")
                              : entry.isUserID     ? importText("UUID")
                                                   : importText("Password"));
    field->setAccessibleName(QString::fromStdString(entry.name));
    const UUID id = entry.id;
    // textEdited fires for the user's edits only, not for text set by code. Each edit overwrites
    // the value stored for this id, and clearing the field leaves an empty string in the map
    // rather than removing the entry.
    connect(field, &QLineEdit::textEdited, this, [this, id](const QString& text) { passwords_[id] = text.toStdString(); });
    return ui::row({ui::column({name, detail}, {.spacing = 2}), ui::stretch(), field}, {.spacing = 12});
}

// The entry's name over its address and the secret's name; at the trailing edge a field for a text, a
// plain "not carried" for key material.
QHBoxLayout* BackupImportSheet::notCarriedEntry(const BackupImportPlan::SecretNotCarried& entry, QWidget* rows) {
    auto* name = importLabel(QString::fromStdString(entry.name), "entryName", rows);
    auto* detail = importLabel(QString::fromStdString(entry.address), "entryDetail", rows, importSecondary);
    auto* secret = importLabel(secretFieldLabel(entry.field), "entrySecret", rows, importSecondary);
    name->setWordWrap(false);
    detail->setWordWrap(false);
    secret->setWordWrap(false);
    // The id alone would not be unique, since one proxy can lack several secrets, such as a
    // private key and a client certificate; the field name tells their widgets apart.
    const QString key = QString::fromStdString(entry.id.uuidString()) + QStringLiteral(":") + QString::fromStdString(entry.field);
    QWidget* trailing = nullptr;
    if (entry.typable) {
        auto* field = new QLineEdit(rows);
        field->setObjectName(QStringLiteral("secret:") + key);
        field->setEchoMode(QLineEdit::Password);
        field->setFixedWidth(180);
        field->setPlaceholderText(secretFieldLabel(entry.field));
        field->setAccessibleName(QString::fromStdString(entry.name) + QStringLiteral(", ") + secretFieldLabel(entry.field));
        // This pair must equal the one BackupImportPlan::answering() looks up, the entry's id and
        // its unaltered field name, or the typed text never reaches the backup.
        const std::pair<UUID, std::string> at{entry.id, entry.field};
        connect(field, &QLineEdit::textEdited, this, [this, at](const QString& text) { answers_[at] = text.toStdString(); });
        trailing = field;
    } else {
        // Key material gets a plain label and no signal, so answers_ never holds an entry for it
        // and it can turn up again in the summary as still missing.
        auto* missing = importLabel(importText("Not carried"), "", rows, importOrange);
        missing->setObjectName(QStringLiteral("notCarried:") + key);
        missing->setWordWrap(false);
        trailing = missing;
    }
    return ui::row({ui::column({name, detail, secret}, {.spacing = 2}), ui::stretch(), trailing}, {.spacing = 12});
}

QHBoxLayout* BackupImportSheet::planButtons(QWidget* page) {
    cancel_ = new QPushButton(importText("Cancel"), page);
    cancel_->setObjectName(QStringLiteral("cancel"));
    // Push buttons in a QDialog are auto-default unless told otherwise, so without this Return
    // could press Cancel.
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    confirm_ = new QPushButton(confirmTitle_, page);
    confirm_->setObjectName(QStringLiteral("confirm"));
    // Return (in a secret's field, too) may start an import, never one over what this computer holds.
    const bool replaces = plan_.currentProxyCount > 0 || plan_.currentRuleCount > 0;
    confirm_->setAutoDefault(!replaces);
    confirm_->setDefault(!replaces);
    connect(confirm_, &QPushButton::clicked, this, [this] { startImport(); });
    // The indicator stands over the title, so the button keeps its size while an import runs.
    auto* busyBar = new QProgressBar(confirm_);
    busyBar->setObjectName(QStringLiteral("busy"));
    // An equal minimum and maximum of 0 puts QProgressBar into its busy mode, which moves without
    // showing a share done; the import reports no progress.
    busyBar->setRange(0, 0);
    busyBar->setTextVisible(false);
    busyBar->hide();
    return ui::row({ui::stretch(), cancel_, confirm_});
}

// Brings the plan page in line with importing_ and failure_. It does nothing by itself when those
// change, so it has to be called after each change that should be seen.
void BackupImportSheet::updateImporting() {
    cancel_->setEnabled(!importing_);
    confirm_->setEnabled(!importing_);
    auto* busyBar = confirm_->findChild<QProgressBar*>(QStringLiteral("busy"));
    // Worked out on each call because the button has no final size when the bar is made. On a
    // button of 100 by 30 the insets are 8 at the sides and 15 - 3 = 12 above and below, which
    // leaves a bar 84 wide and 6 high, centred.
    busyBar->setGeometry(confirm_->rect().adjusted(8, confirm_->height() / 2 - 3, -8, -(confirm_->height() / 2 - 3)));
    busyBar->setVisible(importing_);
    confirm_->setStyleSheet(importing_ ? QStringLiteral("color: transparent;") : QString());
    failureLabel_->setVisible(failure_.has_value());
    failureLabel_->setText(failure_.value_or(QString()));
}

void BackupImportSheet::startImport() {
    // Calls can come from outside the confirm button too, so the disabled button alone would not
    // stop a second import from starting beside the first.
    if (importing_) return;
    importing_ = true;
    failure_.reset();
    updateImporting();
    std::weak_ptr<int> alive = alive_;
    // plan_ itself is never altered: each attempt applies the current answers to the plan as it
    // was received, so a retry after a failure also picks up corrected or cleared fields.
    BackupImportPlan plan = plan_.answering(answers_);
    std::map<UUID, std::string> passwords = passwords_;
    BackupImporting* importer = &importer_;
    task_ = platform::runtime::Task<void>::spawn(
        actor_.executor(), [this, alive, importer, plan, passwords]() -> asio::awaitable<void> {
            // Both live outside the try block so that the outcome is handled in one place, after
            // the alive check. Up to that check the coroutine works on its own copies and must not
            // read a member, as the sheet may be gone while the import is awaited.
            std::optional<BackupImportResult> result;
            std::optional<QString> failure;
            try {
                result = co_await importer->importBackup(plan, passwords);
            } catch (const ConfigBackupError& error) {
                // This error can phrase itself in the interface language, so it has its own
                // handler ahead of the general one, which shows what() as it stands.
                failure = error.errorDescription(AppLanguage::currentChoice());
            } catch (const std::exception& error) {
                failure = QString::fromStdString(error.what());
            }
            // From here to the end nothing is awaited, so this single check covers all the uses of
            // members below.
            if (!alive.lock()) co_return;
            importing_ = false;
            if (failure) {
                failure_ = failure;
                updateImporting();
                co_return;
            }
            // With no failure recorded the result is set. The callback runs before the sheet
            // closes or shows its summary, so the sheet must still exist when it returns.
            if (onImported_) onImported_(*result);
            // In this mode result_ stays empty; the callback above is the only one to receive the
            // result.
            if (completion_ == Completion::dismiss) {
                updateImporting();
                accept();
                co_return;
            }
            // Must be stored before showSummary(), which dereferences result_ unchecked.
            // updateImporting() is not called on this path, so the buttons of the plan page, now
            // going out of view, stay disabled.
            result_ = std::move(result);
            showSummary();
        });
}

QStringList BackupImportSheet::ruleMessages(const BackupImportResult& result) {
    QStringList lines;
    for (const auto& issue : result.invalidRuleFilters) {
        // The parser's complaint in the interface language too, not only the sentence around it.
        if (issue.failure) lines << ruleFilterIssueText(issue.ruleName, *issue.failure, AppLanguage::currentChoice());
        else lines << QString::fromStdString(issue.message);
    }
    for (const auto& pair : result.sameAppRules) {
        // Both names go in with a single arg() call, so a rule whose own name contains "%2" does
        // not upset the sentence.
        lines << importText("Rules \u201c%1\u201d and \u201c%2\u201d are for the same app; only the first one on the Rules page "
                            "applies. Delete the other one.")
                     .arg(QString::fromStdString(pair.applies), QString::fromStdString(pair.leftOut));
    }
    return lines;
}

// Builds the second page from result_ and switches to it; the plan page stays in the stack. Apart
// from the mark, the title and the Done button, each part appears only if the result has something
// to say about it, so a complete import gives a short page.
void BackupImportSheet::showSummary() {
    const BackupImportResult& r = *result_;
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);
    auto* mark = importLabel(QStringLiteral("\u2714"), "check", page, "color: #1a7f37; font-size: 40px;");
    mark->setAlignment(Qt::AlignCenter);
    column->addWidget(mark);
    auto* title = importLabel(importText("Configuration Imported"), "summaryTitle", page, "font-weight: 600;");
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    if (r.activeConfigurationName) {
        auto* active = importLabel(importText("Active configuration: %1").arg(QString::fromStdString(*r.activeConfigurationName)),
                                   "activeConfiguration", page, importSecondary);
        active->setAlignment(Qt::AlignCenter);
        column->addWidget(active);
    }
    // Each kind of note has its own object name, by which it can be found; the warnings further
    // down share one, as there may be several.
    const auto note = [&](const QString& text, const char* name) {
        auto* label = importLabel(text, name, page, importOrange);
        label->setAlignment(Qt::AlignCenter);
        column->addWidget(label);
    };
    if (r.proxiesStillNeedingPassword > 0) note(importText("Some proxies have no password yet. Add it in Proxies."), "notePasswords");
    if (r.subscriptionsStillNeedingLink > 0) {
        note(importText("Some subscriptions have no link yet. Add it in Subscriptions."), "noteLinks");
    }
    if (!r.secretsStillMissing.empty()) {
        QStringList missing;
        for (const auto& secret : r.secretsStillMissing) {
            // Names the proxy and the secret, so two gaps read like “Home” (Private Key), “Office”
            // (ShadowTLS Password) once joined. The labels are those the form used.
            missing << QStringLiteral("\u201C%1\u201D (%2)").arg(QString::fromStdString(secret.name), secretFieldLabel(secret.field));
        }
        note(importText("Some proxies still lack a secret the backup did not carry: %1. Add it in Proxies.")
                 .arg(missing.join(QStringLiteral(", "))),
             "noteNotCarried");
    }
    if (r.entriesNotImported > 0) {
        note(importText("%1 entries were not imported because this version of Muvelo does not know their kind. Rules that use them "
                        "block their traffic.")
                 .arg(QLocale().toString(r.entriesNotImported)),
             "noteNotImported");
    }
    const QStringList messages = ruleMessages(r);
    if (!messages.isEmpty()) {
        auto* box = new QWidget(page);
        box->setObjectName(QStringLiteral("ruleMessages"));
        auto* lines = new QVBoxLayout(box);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(6);
        lines->addWidget(importLabel(QStringLiteral("\u26A0 ") + importText("Some restored rules need attention."), "attention", box,
                                     "color: #d9730d; font-weight: 500;"));
        for (const QString& message : messages) lines->addWidget(importLabel(message, "ruleMessage", box, importSecondary));
        column->addWidget(box);
    }
    // Failures after the replacement: the configuration is imported, but not every secret was settled.
    for (const std::string& warning : r.warnings) note(QString::fromStdString(warning), "noteWarning");
    if (r.extensionUpdateFailed) {
        note(importText("The running proxy could not be updated. Restart it to use the imported configuration."), "noteExtension");
    }
    auto* buttons = new QHBoxLayout;
    // The button exists only if the import reported where the earlier configuration was saved.
    // Pressing it leaves the sheet open.
    if (r.previousConfiguration) {
        auto* reveal = new QPushButton(importText("Show Previous Configuration in the File Manager"), page);
        reveal->setObjectName(QStringLiteral("reveal"));
        reveal->setFlat(true);
        const std::string path = *r.previousConfiguration;
        connect(reveal, &QPushButton::clicked, this, [this, path] { importer_.reveal(path); });
        buttons->addWidget(reveal);
    }
    // Keeps Done at the trailing edge whether or not the button before it was added.
    buttons->addStretch(1);
    auto* done = new QPushButton(importText("Done"), page);
    done->setObjectName(QStringLiteral("done"));
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, [this] { accept(); });
    buttons->addWidget(done);
    column->addSpacing(6);
    column->addLayout(buttons);
    // The stack is as tall as its tallest page, so after a long plan page this takes up the spare
    // height and keeps the summary at the top.
    column->addStretch(1);
    // The page has to be in the stack before it can be made current; setCurrentWidget() does not
    // accept a widget the stack does not hold.
    pages_->addWidget(page);
    pages_->setCurrentWidget(page);
}

void BackupImportSheet::reject() {
    // Escape, Cancel and the window's close all end here; none may close the sheet mid-import.
    if (importing_) return;
    // Escape on the summary also comes here, after a successful import, so a rejected dialog does
    // not mean that nothing was imported; onImported_ is what tells.
    QDialog::reject();
}

void BackupImportSheet::closeEvent(QCloseEvent* event) {
    if (importing_) {
        // Ignoring the event keeps the window open. Otherwise QDialog's own handler takes over and
        // ends in reject().
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

} // namespace muvelo

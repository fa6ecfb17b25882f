// What a key row takes in, driven without widgets: files within the limit joined by a line feed, a
// whole choice refused for one unusable file, the passphrase asked for and retried, Clear, and the
// reader off the GUI thread. Then the row over its import: Choose hands over the panel's files, and the
// passphrase field is emptied for each try.
#include "app/proxies/KeyMaterialField.h"
#include "app/proxies/KeyMaterialImport.h"
#include "app/uikit/FormTextField.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"
#include "tests/support/TempDir.h"

#include <QDateTime>
#include <QFontDatabase>
#include <QLabel>
#include <QLocale>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

namespace muvelo {
namespace {

using Change = KeyMaterialImport::Change;

// Written by the fake reader on whatever thread runs it and compared on the test's own thread, so
// it has to be atomic.
std::atomic<std::thread::id> readerThread;
// The passphrases the reader was handed, in order.
std::mutex readPassphrasesLock;
// Shared by all tests of the process and not cleared between them, so a check can rely on the last
// element only, not on the count.
std::vector<std::string> readPassphrases;

// "ENC..." needs a passphrase, "right" opens it; "BAD" throws an error of another kind.
bool fakeNeedsPassphrase(KeyBytesView bytes) { return bytes.size() >= 3 && bytes[0] == 'E' && bytes[1] == 'N' && bytes[2] == 'C'; }
// "ENC" matches as a prefix, "BAD" only as the whole input. An "ENC" key read with no passphrase
// also throws wrongPassphrase, because an empty optional is unequal to "right"; a needsPassphrase
// result therefore cannot come from here and has to be decided before the read.
ProxyKeyMaterial fakeRead(KeyBytesView bytes, const std::optional<std::string>& passphrase) {
    readerThread = std::this_thread::get_id();
    // Recorded before anything throws, so a wrong passphrase is kept too. The reveal test depends
    // on this: what it types is not "right", yet it looks for it here.
    if (passphrase) {
        std::lock_guard lock(readPassphrasesLock);
        readPassphrases.push_back(*passphrase);
    }
    if (bytes.size() == 3 && bytes[0] == 'B' && bytes[1] == 'A' && bytes[2] == 'D') throw std::runtime_error("not ours");
    if (fakeNeedsPassphrase(bytes) && passphrase != "right") throw KeyImportError(KeyImportProblem::Case::wrongPassphrase);
    ProxyKeyMaterial material;
    // The input comes back unchanged as the private key, which lets a test see exactly which bytes
    // reached the reader, the joining line feed included.
    material.privateKey = Bytes(bytes.begin(), bytes.end());
    return material;
}

// The virtual executor serves as main actor and, by default, as the background too. Queued work
// then runs on the test's thread, and only while runUntilIdle is called, so a check before that
// call sees the state between request and result.
struct KeyImport : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    testsupport::TempDir folder;
    std::vector<Change> changes;

    void SetUp() override {
        testsupport::qtApplication();
        MainActor::install(MainActor(vt.executor(), vt.clock()));
    }
    // Drains first, so that leftover work still finds the fixture alive, and then puts the real
    // main queue back. Otherwise later tests would inherit a main actor bound to an executor that
    // is destroyed with this fixture.
    void TearDown() override {
        vt.runUntilIdle();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }
    // The background executor decides where the reader runs. The callback keeps a pointer to the
    // fixture, so an import must not outlive it; the tests hold theirs as locals.
    std::unique_ptr<KeyMaterialImport> import(asio::any_io_executor background) {
        return std::make_unique<KeyMaterialImport>(KeyMaterialReader{&fakeNeedsPassphrase, &fakeRead}, std::move(background),
                                                   [this](const Change& change) { changes.push_back(change); });
    }
    std::unique_ptr<KeyMaterialImport> import() { return import(vt.executor()); }
    std::string file(const std::string& name, const std::string& content) {
        folder.write(name, content);
        return folder.file(name);
    }
};

TEST_F(KeyImport, AFileOfTheLimitIsReadAndOneByteMoreRefusesTheChoice) {
    auto keys = import();
    keys->importFiles({file("limit", std::string(KeyMaterialImport::maximumFileBytes, 'k'))});
    vt.runUntilIdle();
    // The list is not cleared between the two choices, so the sizes 1 and 2 also prove that each
    // choice reports exactly one change.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, Change::Case::imported);
    EXPECT_EQ(changes[0].material->privateKey.size(), KeyMaterialImport::maximumFileBytes);

    keys->importFiles({file("over", std::string(KeyMaterialImport::maximumFileBytes + 1, 'k'))});
    vt.runUntilIdle();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].kind, Change::Case::refused);
    // Too large is reported as the same problem as a missing file or a folder; the three are not
    // told apart.
    EXPECT_EQ(changes[1].problem, KeyImportProblem::of(KeyImportProblem::Case::unreadable));
}

TEST_F(KeyImport, SeveralFilesAreJoinedByOneLineFeedAndOneUnreadableFileRefusesThemAll) {
    auto keys = import();
    keys->importFiles({file("a", "a"), file("b", "b")});
    vt.runUntilIdle();
    ASSERT_EQ(changes.size(), 1u);
    // Neither file ends in a line feed, so the 0x0A between them was added by the import. Three
    // bytes also show that none follows the last file.
    EXPECT_EQ(changes[0].material->privateKey, (Bytes{'a', 0x0A, 'b'}));

    // The first file is fine and the second was never created. A change for "c" alone would make
    // the count 3 or the kind imported.
    keys->importFiles({file("c", "c"), folder.file("missing")});
    vt.runUntilIdle();
    ASSERT_EQ(changes.size(), 2u) << "one refusal for the whole choice";
    EXPECT_EQ(changes[1].problem, KeyImportProblem::of(KeyImportProblem::Case::unreadable));
    keys->importFiles({});
    EXPECT_EQ(changes.size(), 2u) << "a cancelled panel changes nothing";
}

// Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
// here. The read runs on the test's own thread inside runUntilIdle, so a blocking open would hang
// the test instead of failing it.
TEST_F(KeyImport, AFIFOOrAFolderChosenIsRefusedWithoutWaitingForAWriter) {
    const std::string fifo = folder.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string sub = folder.file("sub");
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    const std::string link = folder.file("link");
    // The target is written while the arguments are evaluated, so the link already points at a
    // regular file when it is made.
    ASSERT_EQ(::symlink(file("target", "t").c_str(), link.c_str()), 0);
    auto keys = import();
    for (const std::string& path : {fifo, sub}) {
        SCOPED_TRACE(path);
        changes.clear();
        // A good file goes first, so the refusal has to cover what could already be read.
        keys->importFiles({file("a", "a"), path});
        vt.runUntilIdle();
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].problem, KeyImportProblem::of(KeyImportProblem::Case::unreadable));
    }
    changes.clear();
    keys->importFiles({link});
    vt.runUntilIdle();
    ASSERT_EQ(changes.size(), 1u) << "a link to a regular file is read";
    EXPECT_EQ(changes[0].material->privateKey, (Bytes{'t'}));
}

// Follows one import through its states: waiting after the first read, still waiting after a wrong
// try, done after the right one, then waiting again and ended by clear. The key is pasted once and
// unlocked twice, so the import has to hold on to its bytes between tries.
TEST_F(KeyImport, APassphraseIsAskedForKeptAfterAWrongOneAndClearedWithClear) {
    auto keys = import();
    keys->importPasted("ENC key");
    vt.runUntilIdle();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].problem, KeyImportProblem::of(KeyImportProblem::Case::needsPassphrase));
    EXPECT_TRUE(keys->awaitsPassphrase());
    keys->unlock("");
    EXPECT_EQ(changes.size(), 1u) << "no passphrase typed";

    keys->unlock("wrong");
    vt.runUntilIdle();
    // Two changes, not three: the empty try above reported nothing later either.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].problem, KeyImportProblem::of(KeyImportProblem::Case::wrongPassphrase));
    EXPECT_TRUE(keys->awaitsPassphrase()) << "another try";

    keys->unlock("right");
    vt.runUntilIdle();
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[2].kind, Change::Case::imported);
    EXPECT_FALSE(keys->awaitsPassphrase());

    keys->importPasted("ENC again");
    vt.runUntilIdle();
    ASSERT_TRUE(keys->awaitsPassphrase());
    // The cleared change is expected without draining the executor, so clear has to report before
    // it returns.
    keys->clear();
    EXPECT_FALSE(keys->awaitsPassphrase());
    EXPECT_EQ(changes.back().kind, Change::Case::cleared);

    keys->importPasted(" \n ");
    EXPECT_EQ(changes.back().kind, Change::Case::cleared) << "blank text adds nothing";
    // The reader throws a plain runtime_error here. The import has to turn it into a refusal, not
    // let it escape from the queued work.
    keys->importPasted("BAD");
    vt.runUntilIdle();
    EXPECT_EQ(changes.back().problem, KeyImportProblem::of(KeyImportProblem::Case::unreadable)) << "a foreign error";
}

// Two executors take part: the reader runs on the shared pool, while the main actor is still the
// virtual one. The result therefore reaches the list only when this thread drains it.
TEST_F(KeyImport, TheReaderRunsOffTheGUIThread) {
    auto keys = import(platform::runtime::Executor::shared().executor());
    for (const bool fromFile : {false, true}) {
        SCOPED_TRACE(fromFile ? "a chosen file" : "pasted text");
        changes.clear();
        // Reset to this thread on each pass. The comparison below then fails if the reader did not
        // run at all, and the second pass cannot succeed on the id left by the first.
        readerThread = std::this_thread::get_id();
        if (fromFile) keys->importFiles({file("plain", "plain key")});
        else keys->importPasted("plain key");
        EXPECT_TRUE(keys->isReading());
        // The pool works in real time, so a single drain could come before the result is posted.
        // Draining is repeated until the change shows up.
        ASSERT_TRUE(testsupport::eventually([&] {
            vt.runUntilIdle();
            return !changes.empty();
        }));
        EXPECT_EQ(changes[0].kind, Change::Case::imported);
        EXPECT_NE(readerThread.load(), std::this_thread::get_id());
        EXPECT_FALSE(keys->isReading());
    }
}

TEST_F(KeyImport, TheRowHandsOverThePanelsFilesAndEmptiesThePassphraseForEachTry) {
    // Takes the place of the file panel. An empty list means it was cancelled. The row sees paths
    // set after it was built, so it refers to this object, which must outlive it.
    struct ListedFiles final : KeyFileChooser {
        std::vector<std::string> paths;
        std::vector<std::string> choose(QWidget*, bool, const std::optional<std::string>&) override { return paths; }
    } files;
    KeyMaterialField::Setup setup;
    setup.title = "Private Key";
    setup.passphraseTitle = "Passphrase";
    setup.takesSeveralFiles = true;
    KeyMaterialField row(std::move(setup), files, import());
    row.chooseFiles();
    EXPECT_TRUE(changes.empty()) << "a cancelled panel";
    files.paths = {file("a", "a")};
    row.chooseFiles();
    vt.runUntilIdle();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].material->privateKey, (Bytes{'a'}));

    row.import().importPasted("ENC key");
    vt.runUntilIdle();
    ASSERT_TRUE(row.import().awaitsPassphrase());
    EXPECT_FALSE(row.unlockButton().isEnabled()) << "no passphrase typed";
    QTest::keyClicks(row.passphraseField().entry(), "wrong");
    EXPECT_TRUE(row.unlockButton().isEnabled());
    row.unlock();
    // Checked before the drain: the field is emptied when the try is handed over, not when its
    // result arrives. Otherwise the next typing would give "wrongright" and the last read would
    // fail.
    EXPECT_TRUE(row.passphraseField().text().isEmpty());
    vt.runUntilIdle();
    EXPECT_EQ(changes.back().problem, KeyImportProblem::of(KeyImportProblem::Case::wrongPassphrase));
    QTest::keyClicks(row.passphraseField().entry(), "right");
    row.unlock();
    vt.runUntilIdle();
    EXPECT_EQ(changes.back().kind, Change::Case::imported);
}

// The passphrase is typed hidden and shown in clear by the field's own control; Return unlocks with
// what was typed either way, and an empty field neither unlocks nor reads.
TEST_F(KeyImport, ThePassphraseIsHiddenUntilRevealedAndReturnUnlocksEitherWay) {
    struct NoFiles final : KeyFileChooser {
        std::vector<std::string> choose(QWidget*, bool, const std::optional<std::string>&) override { return {}; }
    } files;
    // The spaces around the passphrase are there to catch trimming. The last member says whether
    // Return is expected to cause another change.
    struct Row {
        const char* name;
        bool revealed;
        const char* typed;
        bool reads;
    };
    const Row rows[] = {
        {"hidden", false, "  pass phrase ", true},
        {"shown in clear", true, "  pass phrase ", true},
        {"an empty field", true, "", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        changes.clear();
        KeyMaterialField::Setup setup;
        setup.title = "Private Key";
        setup.passphraseTitle = "Passphrase";
        // A new row for each case, so the field starts hidden and the import holds nothing from
        // the case before.
        KeyMaterialField row(std::move(setup), files, import());
        row.show();
        row.import().importPasted("ENC key");
        vt.runUntilIdle();
        ASSERT_TRUE(row.import().awaitsPassphrase());
        FormTextField& field = row.passphraseField();
        ASSERT_NE(field.revealButton(), nullptr) << "the field has its reveal control";
        EXPECT_FALSE(field.revealButton()->isHidden());
        auto* entry = qobject_cast<QLineEdit*>(field.entry());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->echoMode(), QLineEdit::Password);
        QTest::keyClicks(field.entry(), r.typed);
        if (r.revealed) {
            field.revealButton()->click();
            // Fetched again after the click, so the check also holds if the field replaces its
            // entry instead of switching the echo mode.
            entry = qobject_cast<QLineEdit*>(field.entry());
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->echoMode(), QLineEdit::Normal);
            EXPECT_EQ(entry->text(), QString::fromUtf8(r.typed)) << "what was typed, now readable";
        }
        // One change is there already, the request for a passphrase. A try makes it 2, which is
        // greater than 1; Return in an empty field leaves it at 1.
        const std::size_t before = changes.size();
        QTest::keyClick(field.entry(), Qt::Key_Return);
        vt.runUntilIdle();
        EXPECT_EQ(changes.size() > before, r.reads);
        // The list outlives each case, so after the empty one its last element would be the
        // passphrase of an earlier case.
        if (r.reads) {
            std::lock_guard lock(readPassphrasesLock);
            ASSERT_FALSE(readPassphrases.empty());
            EXPECT_EQ(readPassphrases.back(), std::string(r.typed)) << "sent as typed, not trimmed";
        }
    }
}

// A long key kind or fingerprint is cut in the middle to the row's room: the row never asks for more
// width than the sheet has. An expiry in the past reads "Expired" in orange, a later one "Expires".
TEST_F(KeyImport, TheSummaryFitsTheSheetAndSaysWhenTheMaterialExpired) {
    struct NoFiles final : KeyFileChooser {
        std::vector<std::string> choose(QWidget*, bool, const std::optional<std::string>&) override { return {}; }
    } files;
    KeyMaterialField::Setup setup;
    setup.title = "Client Certificate";
    setup.passphraseTitle = "Password";
    KeyMaterialField row(std::move(setup), files, import());
    const std::string longName(300, 'N');
    const std::string longDetail = "SHA256:" + std::string(200, 'f');
    // Taken from the virtual clock the fixture gave the main actor, and moved by one day (86400
    // seconds) either way below.
    const double now = vt.clock().wallNow().timeIntervalSince1970();
    for (const bool past : {true, false}) {
        SCOPED_TRACE(past ? "expired" : "valid");
        row.showHeld(KeyMaterialSummary{longName, longDetail, Date::fromTimeIntervalSince1970(now + (past ? -86400.0 : 86400.0))}, std::nullopt, std::nullopt);
        // The names are 300 and 207 characters long. A plain label would ask for the width of its
        // whole text, far beyond the 400 pixels allowed here.
        EXPECT_LT(row.minimumSizeHint().width(), 440 - 40);
        EXPECT_TRUE(row.summaryText().contains(past ? "Expired " : "Expires ")) << row.summaryText().toStdString();
        QLabel* expiry = nullptr;
        for (QLabel* label : row.findChildren<QLabel*>())
            if (label->text().startsWith(past ? "Expired " : "Expires ")) expiry = label;
        ASSERT_NE(expiry, nullptr);
        // One comparison covers both cases: the colour must be this orange when expired and must
        // not be when still valid.
        EXPECT_EQ(expiry->palette().color(QPalette::WindowText) == QColor(0xFF, 0x9F, 0x0A), past);
    }
    // The fingerprint is set in the fixed-width font; the date is the interface language's.
    QLabel* detail = nullptr;
    // Found by its full 207 characters, so the label's text has to stay whole; the cut may only
    // affect what is drawn.
    for (QLabel* label : row.findChildren<QLabel*>())
        if (label->text() == QString::fromStdString(longDetail)) detail = label;
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->font().family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    const double later = now + 40 * 86400.0;
    // Worked out in local time from the same instant, so the expected text follows the machine's
    // time zone and needs no fixed date.
    const QDate day = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(later)).date();
    AppLanguage::setStoredChoice("zh-Hans");
    row.showHeld(KeyMaterialSummary{"ED25519", longDetail, Date::fromTimeIntervalSince1970(later)}, std::nullopt, std::nullopt);
    const QString chineseDate = QLocale(QLocale::Chinese, QLocale::China).toString(day, QLocale::ShortFormat);
    EXPECT_TRUE(row.summaryText().contains(chineseDate)) << row.summaryText().toStdString() << " / " << chineseDate.toStdString();
    // The stored choice is not part of the fixture, so it has to be put back or later tests would
    // see Chinese texts.
    AppLanguage::setStoredChoice("system");
}

} // namespace
} // namespace muvelo

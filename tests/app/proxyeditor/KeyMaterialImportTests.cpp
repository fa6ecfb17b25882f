// The key material row: files within the limit joined by a line feed, a whole choice refused for one
// unusable file, the passphrase asked for and retried, Clear, and the reader off the GUI thread.
#include "app/proxyeditor/KeyMaterialField.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"
#include "tests/support/TempDir.h"

#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace muvelo {
namespace {

// The reader is handed over as a plain function pointer and has no object to keep a result in, so
// its thread comes out through this global. It is atomic because the last test writes it on one
// thread and reads it on another.
std::atomic<std::thread::id> readerThread;

// "ENC..." needs a passphrase, "right" opens it; "BAD" throws an error of another kind.
bool fakeNeedsPassphrase(KeyBytesView bytes) { return bytes.size() >= 3 && bytes[0] == 'E' && bytes[1] == 'N' && bytes[2] == 'C'; }
// Gives the bytes back unchanged as the private key, so a test can compare exactly what the field
// passed on. A call without a passphrase also ends as wrongPassphrase for an "ENC" text, since an
// empty optional is unequal to "right".
ProxyKeyMaterial fakeRead(KeyBytesView bytes, const std::optional<std::string>& passphrase) {
    readerThread = std::this_thread::get_id();
    if (bytes.size() == 3 && bytes[0] == 'B' && bytes[1] == 'A' && bytes[2] == 'D') throw std::runtime_error("not ours");
    if (fakeNeedsPassphrase(bytes) && passphrase != "right") throw KeyImportError(KeyImportProblem::Case::wrongPassphrase);
    ProxyKeyMaterial material;
    material.privateKey = Bytes(bytes.begin(), bytes.end());
    return material;
}

// Each test builds a field, feeds it files or pasted text, drains `vt` and then looks at what was
// reported into `changes`.
struct KeyField : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    testsupport::TempDir folder;
    // Answers the file panel with whatever list the test set beforehand; an empty list stands for
    // a cancelled panel.
    struct ListedFiles final : KeyFileChooser {
        std::vector<std::string> paths;
        std::vector<std::string> choose(QWidget*, bool, const std::optional<std::string>&) override { return paths; }
    } files;
    // Every report of the field in order. Tests check the count as well as the content, so one
    // report too many also fails.
    std::vector<KeyMaterialField::Change> changes;

    // Qt needs its application object before the first widget is built. With `vt` behind the main
    // actor, work sent there runs on the test's own thread when the test drains it.
    void SetUp() override {
        testsupport::qtApplication();
        MainActor::install(MainActor(vt.executor(), vt.clock()));
    }
    // Drained first, while the fixture that queued work may refer to is still alive. The main
    // actor is process-wide, so it must not keep an executor that goes away with this fixture.
    void TearDown() override {
        vt.runUntilIdle();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }
    // `background` is where the reader runs. The overload without arguments passes `vt`, which
    // makes reading and reporting one deterministic sequence.
    std::unique_ptr<KeyMaterialField> field(asio::any_io_executor background) {
        KeyMaterialField::Setup setup;
        setup.title = "Private Key";
        setup.passphraseTitle = "Passphrase";
        setup.reader = KeyMaterialReader{&fakeNeedsPassphrase, &fakeRead};
        setup.takesSeveralFiles = true;
        return std::make_unique<KeyMaterialField>(std::move(setup), files, std::move(background),
                                                  [this](const KeyMaterialField::Change& change) { changes.push_back(change); });
    }
    std::unique_ptr<KeyMaterialField> field() { return field(vt.executor()); }
    std::string file(const std::string& name, const std::string& content) {
        folder.write(name, content);
        return folder.file(name);
    }
};

TEST_F(KeyField, AFileOfTheLimitIsReadAndOneByteMoreRefusesTheChoice) {
    auto row = field();
    files.paths = {file("limit", std::string(KeyMaterialField::maximumFileBytes, 'k'))};
    row->chooseFiles();
    vt.runUntilIdle();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, KeyMaterialField::Change::Case::imported);
    EXPECT_EQ(changes[0].material->privateKey.size(), KeyMaterialField::maximumFileBytes);

    // The fake reader would accept these bytes, so the refusal can come only from the field's own
    // size check.
    files.paths = {file("over", std::string(KeyMaterialField::maximumFileBytes + 1, 'k'))};
    row->chooseFiles();
    vt.runUntilIdle();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].kind, KeyMaterialField::Change::Case::refused);
    EXPECT_EQ(changes[1].problem, KeyImportProblem::of(KeyImportProblem::Case::unreadable));
}

TEST_F(KeyField, SeveralFilesAreJoinedByOneLineFeedAndOneUnreadableFileRefusesThemAll) {
    auto row = field();
    files.paths = {file("a", "a"), file("b", "b")};
    row->chooseFiles();
    vt.runUntilIdle();
    ASSERT_EQ(changes.size(), 1u);
    // Two files of one byte make three bytes: the line feed stands between them and none follows
    // the last.
    EXPECT_EQ(changes[0].material->privateKey, (Bytes{'a', 0x0A, 'b'}));

    // "c" could be read by itself, but the second path was never written, and no import of "c"
    // alone may be reported.
    files.paths = {file("c", "c"), folder.file("missing")};
    row->chooseFiles();
    vt.runUntilIdle();
    ASSERT_EQ(changes.size(), 2u) << "one refusal for the whole choice";
    EXPECT_EQ(changes[1].problem, KeyImportProblem::of(KeyImportProblem::Case::unreadable));
    files.paths = {};
    row->chooseFiles();
    EXPECT_EQ(changes.size(), 2u) << "a cancelled panel changes nothing";
}

TEST_F(KeyField, APassphraseIsAskedForKeptAfterAWrongOneAndClearedWithClear) {
    auto row = field();
    row->addPasted("ENC key");
    vt.runUntilIdle();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].problem, KeyImportProblem::of(KeyImportProblem::Case::needsPassphrase));
    EXPECT_TRUE(row->awaitsPassphrase());
    EXPECT_FALSE(row->unlockButton().isEnabled()) << "no passphrase typed";
    row->unlock();
    EXPECT_EQ(changes.size(), 1u);

    row->passphraseField().setText("wrong");
    EXPECT_TRUE(row->unlockButton().isEnabled());
    row->unlock();
    vt.runUntilIdle();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].problem, KeyImportProblem::of(KeyImportProblem::Case::wrongPassphrase));
    EXPECT_TRUE(row->awaitsPassphrase()) << "another try";
    EXPECT_TRUE(row->passphraseField().text().isEmpty());

    // "ENC key" is not pasted again: the field kept it through the failed try, so the new
    // passphrase alone completes the import.
    row->passphraseField().setText("right");
    row->unlock();
    vt.runUntilIdle();
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[2].kind, KeyMaterialField::Change::Case::imported);
    EXPECT_FALSE(row->awaitsPassphrase());

    // A further encrypted text makes the field wait again after a finished import, so Clear is
    // tested here in the middle of a question.
    row->addPasted("ENC again");
    vt.runUntilIdle();
    ASSERT_TRUE(row->awaitsPassphrase());
    row->clearMaterial();
    EXPECT_FALSE(row->awaitsPassphrase());
    EXPECT_EQ(changes.back().kind, KeyMaterialField::Change::Case::cleared);

    row->addPasted(" \n ");
    EXPECT_EQ(changes.back().kind, KeyMaterialField::Change::Case::cleared) << "blank text adds nothing";
    row->addPasted("BAD");
    vt.runUntilIdle();
    EXPECT_EQ(changes.back().problem, KeyImportProblem::of(KeyImportProblem::Case::unreadable)) << "a foreign error";
}

TEST_F(KeyField, TheReaderRunsOffTheGUIThread) {
    auto row = field(platform::runtime::Executor::shared().executor());
    // Starts as the test's own thread, so the comparison at the end fails both when the reader ran
    // here and when it did not run at all.
    readerThread = std::this_thread::get_id();
    row->addPasted("plain key");
    EXPECT_TRUE(row->isReading());
    // Two executors take part: the reader runs in real time on the shared one, while main-actor
    // work waits in `vt`. The poll therefore has to drain `vt` on each round, or the report would
    // not arrive.
    ASSERT_TRUE(testsupport::eventually([&] {
        vt.runUntilIdle();
        return !changes.empty();
    }));
    EXPECT_EQ(changes[0].kind, KeyMaterialField::Change::Case::imported);
    EXPECT_NE(readerThread.load(), std::this_thread::get_id());
    EXPECT_FALSE(row->isReading());
}

} // namespace
} // namespace muvelo

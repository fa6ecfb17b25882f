// The automatic files beside the store (the snapshot, the archive of backups, the safety copy before an
// import) over a store holding a secret of every kind: none of them holds a secret in clear, nor its
// Base64 or its SHA-256; the right key gives every secret back, another key or none gives each as not
// carried with the rest intact and the import asking for the passwords and links; an older file in the
// clear still reads and is sealed by the next write that can seal; a write without a key carries none and says so once;
// and the exported document, the one the user asks for, holds them in clear and is the user's alone.
#include "app/backup/BackupImportSheet.h"
#include "app/backup/ConfigBackupArchive.h"
#include "app/backup/ConfigBackupService.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SubscriptionProfile.h"
#include "app/snapshot/ConfigSnapshotService.h"
#include "app/snapshot/SnapshotBuilding.h"
#include "app/snapshot/SnapshotSealing.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "app/store/StoreKeyWatch.h"
#include "platform/crypto/Digest.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "platform/store/ValueSealer.h"
#include "platform/system/FileRead.h"
#include "tests/support/BackupServiceFakes.h"
#include "tests/support/QtApplication.h"
#include "tests/support/SealedSnapshots.h"
#include "tests/support/TempDir.h"

#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sys/stat.h>

namespace muvelo {
namespace {

using platform::store::KeyedValueSealer;
using platform::store::ModelContainer;
using platform::store::ModelContext;
using platform::store::ValueSealer;
using namespace backuptest;

std::shared_ptr<ValueSealer> sealedKeySealer(std::uint8_t fill) {
    return std::make_shared<KeyedValueSealer>([fill] { return std::optional<Bytes>(Bytes(32, fill)); });
}
std::shared_ptr<ValueSealer> sealedNoKeySealer() {
    return std::make_shared<KeyedValueSealer>([] { return std::optional<Bytes>(); });
}

Date sealedAt(const char* text) { return *snapshotDateFromText(text); }

ConfigSnapshot::Proxy sealedServer(int n, ProxyType type, const char* name, std::optional<std::string> password) {
    ConfigSnapshot::Proxy p = testsupport::SealedSnapshots::server(serviceID(n), type, name, std::move(password));
    p.sortOrder = n;
    return p;
}

// Every kind of secret a snapshot carries, each a text found nowhere else in the document.
struct SealedSecrets {
    ConfigSnapshot snapshot;
    std::vector<std::string> texts;

    SealedSecrets() {
        snapshot.appVersion = "3.0";
        snapshot.exportedAt = sealedAt("2025-06-01T00:00:00Z");
        using Made = testsupport::SealedSnapshots;
        snapshot.configurations = {Made::home(serviceID(100), true)};

        auto trojan = sealedServer(1, ProxyType::trojan, "trojan", "trojan-pw-7Q1x");
        Made::withClientIdentity(trojan, 0xA1);
        auto vmess = sealedServer(2, ProxyType::vmess, "vmess", "b831381d-6324-4d53-ad4f-8cda48b30811");
        vmess.vmess = VMessOptions{};
        auto vless = sealedServer(3, ProxyType::vless, "vless", "c9a1e7f2-5b1e-4a2b-9c3d-5e6f7a8b9c0d");
        vless.vless = VLESSOptions{};
        auto ss = sealedServer(4, ProxyType::shadowsocks, "shadow", "ss-pw-Z9q2");
        Made::withShadowTLS(ss, "stls-pw-K3w8");
        auto hy2 = sealedServer(5, ProxyType::hysteria2, "hy", "hy2-pw-M5t4");
        Made::withObfuscation(hy2, "obfs-pw-R8e1");
        auto ssh = sealedServer(6, ProxyType::ssh, "ssh", std::nullopt);
        Made::withPrivateKey(ssh, 0xB2);
        ConfigSnapshot::Proxy sub = Made::subscription(serviceID(7), "https://sub.example.org/list?token=tok-SECRET-42");
        sub.subscription->intervalHours = 12;
        sub.sortOrder = 7;
        snapshot.proxies = {trojan, vmess, vless, ss, hy2, ssh, sub};

        texts = {"trojan-pw-7Q1x", "b831381d-6324-4d53-ad4f-8cda48b30811", "c9a1e7f2-5b1e-4a2b-9c3d-5e6f7a8b9c0d",
                 "ss-pw-Z9q2",     "stls-pw-K3w8", "hy2-pw-M5t4", "obfs-pw-R8e1", "tok-SECRET-42",
                 base64Encoded(Bytes(32, 0xA1)), base64Encoded(Bytes(32, 0xB2))};
    }

};

// `snapshot` as a reader gets it when no secret is carried.
ConfigSnapshot sealedWithoutSecrets(ConfigSnapshot out) {
    for (ConfigSnapshot::Proxy& p : out.proxies) {
        if (p.password || (p.subscription && p.subscription->link)) p.passwordInKeychain = true;
        p.password.reset();
        if (p.subscription) p.subscription->link.reset();
        if (p.tls) p.tls->clientIdentity.reset();
        if (p.ssh) p.ssh->privateKey.reset();
        if (p.shadowsocks && p.shadowsocks->shadowTLS) p.shadowsocks->shadowTLS->password.clear();
        if (p.hysteria2 && p.hysteria2->obfuscation) p.hysteria2->obfuscation->password.clear();
    }
    return out;
}

std::string sealedHex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Each way a file could give a secret away: the text itself, its Base64, its SHA-256.
std::vector<std::string> sealedGiveaways(const std::string& secret) {
    const Bytes plain(secret.begin(), secret.end());
    return {secret, base64Encoded(plain), sealedHex(platform::crypto::SHA256::hash(plain))};
}

std::vector<std::string> sealedFilesUnder(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string sealedText(const std::string& path) { return *platform::system::readFile(path, 1 << 22).value; }

mode_t sealedMode(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

struct SealedFilesTest : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    testsupport::TempDir dir;
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    ModelContext& context = container->mainContext();
    QuietServiceHostLists hostLists;
    SealedSecrets secrets;
    std::shared_ptr<ValueSealer> sealer = sealedKeySealer(0x11);
    std::string file = dir.file("group/config-snapshot.json");
    std::string backups = dir.file("Backups");

    // The store's own view of the secrets, as every automatic file is built from it.
    ConfigSnapshot stored;

    void SetUp() override {
        ConfigRestoreService::restoreReplacing(secrets.snapshot, context, hostLists);
        stored = SnapshotBuilding::makeSnapshot(context, "3.0", secrets.snapshot.exportedAt);
        // The fixture holds every secret it names, and nothing hides one of them.
        const std::string clear = ConfigSnapshot::encode(stored);
        for (const std::string& secret : secrets.texts) ASSERT_NE(clear.find(secret), std::string::npos) << secret;
    }

    ConfigSnapshotService makeService(const ConfigBackupArchive& archive, std::shared_ptr<ValueSealer> with) {
        return ConfigSnapshotService({&context, file, nullptr, &archive, nullptr, "3.0", std::move(with)},
                                     MainActor(vt.executor(), vt.clock()));
    }
    // Every file under the test's folder, checked for every secret.
    void expectNoSecretIn(const std::vector<std::string>& files) {
        ASSERT_FALSE(files.empty());
        for (const std::string& path : files) {
            const std::string text = sealedText(path);
            for (const std::string& secret : secrets.texts) {
                for (const std::string& giveaway : sealedGiveaways(secret)) {
                    EXPECT_EQ(text.find(giveaway), std::string::npos) << path << " gives away " << secret;
                }
            }
            EXPECT_NE(text.find("\"sealedFields\""), std::string::npos) << path;
            EXPECT_EQ(sealedMode(path), 0600u) << path;
        }
    }
    template <class T>
    T run(asio::awaitable<T> work) {
        std::optional<T> out;
        platform::runtime::Task<>::spawn(vt.executor(), [&]() -> asio::awaitable<void> { out = co_await std::move(work); });
        vt.runUntilIdle();
        return std::move(*out);
    }
    void runVoid(asio::awaitable<void> work) {
        bool done = false;
        platform::runtime::Task<>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            co_await std::move(work);
            done = true;
        });
        vt.runUntilIdle();
        ASSERT_TRUE(done);
    }
};

TEST_F(SealedFilesTest, TheSnapshotAndEveryArchiveFileHoldNoSecretInClearAndTheKeyGivesThemBack) {
    const ConfigBackupArchive archive(backups, sealer);
    ConfigSnapshotService service = makeService(archive, sealer);
    ASSERT_TRUE(service.writeNow());
    const ConfigSnapshot written = *ConfigSnapshot::read(file, sealer.get());
    // A second archive file, then the subscription deleted: its token is in no file in clear either.
    vt.advance(platform::runtime::Seconds(60));
    ProxyServerProfile::fetchAll(context).front().setName("trojan two");
    context.save();
    ASSERT_TRUE(service.writeNow());
    vt.advance(platform::runtime::Seconds(60));
    for (const auto& record : context.fetch(platform::store::FetchDescriptor(ConfigurationModel::subscriptionProfile))) {
        context.remove(record);
    }
    context.save();
    ASSERT_TRUE(service.writeNow());
    EXPECT_EQ(archive.archiveFileNames().size(), 3u);
    expectNoSecretIn(sealedFilesUnder(dir.path()));

    // The right key: every secret back, the whole snapshot as the store gave it.
    EXPECT_EQ(written.proxies, stored.proxies);
    const std::vector<std::string> archived = archive.sortedArchiveURLs();
    const std::optional<SnapshotSealing::Read> oldest = SnapshotSealing::read(archived.back(), sealer.get());
    ASSERT_TRUE(oldest);
    EXPECT_TRUE(oldest->wasSealed);
    EXPECT_TRUE(oldest->notCarried.empty());
    EXPECT_EQ(oldest->snapshot.proxies, stored.proxies);
}

TEST_F(SealedFilesTest, AnotherKeyOrNoneCarriesNoSecretKeepsTheRestAndTheImportAsksForThem) {
    const ConfigBackupArchive archive(backups, sealer);
    ConfigSnapshotService service = makeService(archive, sealer);
    ASSERT_TRUE(service.writeNow());
    const std::string archived = archive.sortedArchiveURLs().front();
    const std::shared_ptr<ValueSealer> other = sealedKeySealer(0x22), none = sealedNoKeySealer();
    struct Row {
        const char* name;
        ValueSealer* reader;
    };
    for (const Row& row : {Row{"another key", other.get()}, Row{"no key", none.get()}, Row{"no sealer", nullptr}}) {
        SCOPED_TRACE(row.name);
        for (const std::string& path : {file, archived}) {
            const std::optional<SnapshotSealing::Read> read = SnapshotSealing::read(path, row.reader);
            ASSERT_TRUE(read) << path;
            EXPECT_EQ(read->notCarried.size(), 10u) << "each of the ten secrets";
            EXPECT_EQ(read->snapshot.proxies, sealedWithoutSecrets(stored).proxies) << "and nothing else lost";
            EXPECT_EQ(read->snapshot.configurations, stored.configurations);
        }
        // The import of such a file asks for each password and link, as for a document that lacks them.
        auto fresh = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
        FakeSurroundings deps;
        ConfigBackupService importer(fresh->mainContext(), deps, std::shared_ptr<ValueSealer>(other, row.reader));
        const BackupImportPlan plan = importer.makePlan(importer.decodeValidated(sealedText(file)));
        std::vector<UUID> asked;
        for (const auto& entry : plan.proxiesNeedingPassword) asked.push_back(entry.id);
        EXPECT_EQ(asked, (std::vector<UUID>{serviceID(1), serviceID(2), serviceID(3), serviceID(4), serviceID(5), serviceID(7)}));
    }
    // With the store's key the import asks for nothing.
    FakeSurroundings deps;
    auto fresh = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    ConfigBackupService importer(fresh->mainContext(), deps, sealer);
    EXPECT_TRUE(importer.makePlan(importer.decodeValidated(sealedText(archived))).proxiesNeedingPassword.empty());

    // A restore of the secretless file onto the store that holds them loses none of them.
    ConfigRestoreService::restoreReplacing(*ConfigSnapshot::read(file, other.get()), context, hostLists);
    EXPECT_EQ(SnapshotBuilding::makeSnapshot(context, "3.0", secrets.snapshot.exportedAt).proxies, stored.proxies);
}

// A sealed file restored where its key is not: the sheet asks for every secret it could not open, each by
// its own name (a UUID as a UUID), and lists the key material it cannot ask for as not carried; what is typed
// lands in the entries, and whatever stays blank is named in the summary.
TEST_F(SealedFilesTest, ARestoreUnderAnotherKeyAsksForEverySecretAndNamesWhatStaysMissing) {
    QApplication& app = testsupport::qtApplication();
    (void)app;
    const ConfigBackupArchive archive(backups, sealer);
    ConfigSnapshotService service = makeService(archive, sealer);
    ASSERT_TRUE(service.writeNow());
    const std::shared_ptr<ValueSealer> other = sealedKeySealer(0x22);
    using Field = std::pair<UUID, std::string>;
    const std::string shadowTLS = "proxies.shadowsocks.shadowTLS.password", obfuscation = "proxies.hysteria2.obfuscation.password";
    const std::string identity = "proxies.tls.clientIdentity", sshKey = "proxies.ssh.privateKey";
    struct Row {
        const char* name;
        bool answered;
    };
    for (const Row& row : {Row{"answered", true}, Row{"left blank", false}}) {
        SCOPED_TRACE(row.name);
        for (const std::string& path : {file, archive.sortedArchiveURLs().front()}) {
            SCOPED_TRACE(path);
            auto fresh = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
            FakeSurroundings deps;
            ConfigBackupService importer(fresh->mainContext(), deps, other);
            const BackupImportPlan plan = importer.makePlan(importer.decodeValidated(sealedText(path)));
            std::vector<Field> asked;
            for (const auto& entry : plan.secretsNotCarried) asked.emplace_back(entry.id, entry.field);
            EXPECT_EQ(asked, (std::vector<Field>{{serviceID(1), identity}, {serviceID(4), shadowTLS}, {serviceID(5), obfuscation},
                                                 {serviceID(6), sshKey}}));
            std::vector<UUID> userIDs;
            for (const auto& entry : plan.proxiesNeedingPassword) {
                if (entry.isUserID) userIDs.push_back(entry.id);
            }
            EXPECT_EQ(userIDs, (std::vector<UUID>{serviceID(2), serviceID(3)}));

            BackupImportSheet sheet(plan, QStringLiteral("Import"), BackupImportSheet::Completion::showSummary, {}, importer,
                                    MainActor(vt.executor(), vt.clock()));
            const auto field = [&](const UUID& id, const std::string& name) {
                return sheet.findChild<QLineEdit*>(QStringLiteral("secret:") + QString::fromStdString(id.uuidString()) +
                                                   QString::fromStdString(name.empty() ? "" : ":" + name));
            };
            ASSERT_TRUE(field(serviceID(4), shadowTLS) && field(serviceID(5), obfuscation));
            EXPECT_EQ(field(serviceID(4), shadowTLS)->placeholderText(), QStringLiteral("ShadowTLS Password"));
            EXPECT_EQ(field(serviceID(5), obfuscation)->placeholderText(), QStringLiteral("Obfuscation Password"));
            EXPECT_EQ(field(serviceID(2), "")->placeholderText(), QStringLiteral("UUID"));
            EXPECT_EQ(field(serviceID(1), "")->placeholderText(), QStringLiteral("Password"));
            for (const auto& [id, name] : {Field{serviceID(1), identity}, Field{serviceID(6), sshKey}}) {
                EXPECT_FALSE(field(id, name)) << "key material is not typed";
                EXPECT_TRUE(sheet.findChild<QLabel*>(QStringLiteral("notCarried:") + QString::fromStdString(id.uuidString() + ":" + name)));
            }
            EXPECT_TRUE(sheet.findChild<QLabel*>(QStringLiteral("notCarriedKeys"))) << "what to do for the keys is said";
            if (row.answered) {
                QTest::keyClicks(field(serviceID(4), shadowTLS), "typed-stls");
                QTest::keyClicks(field(serviceID(5), obfuscation), "typed-obfs");
                QTest::keyClicks(field(serviceID(2), ""), "b831381d-6324-4d53-ad4f-8cda48b30811");
            }
            sheet.startImport();
            vt.runUntilIdle();
            ASSERT_TRUE(sheet.result()) << sheet.failure().value_or(QString()).toStdString();

            std::map<UUID, ProxyServerProfile> restored;
            for (const ProxyServerProfile& proxy : ProxyServerProfile::fetchAll(fresh->mainContext())) restored.emplace(proxy.id(), proxy);
            ASSERT_EQ(restored.size(), 6u);
            const auto text = [&](int n, const char* property) {
                const auto value = restored.at(serviceID(n)).object()->value(property);
                const auto* held = std::get_if<std::string>(&value);
                return held ? *held : std::string();
            };
            EXPECT_EQ(text(4, "shadowTLSPassword"), row.answered ? "typed-stls" : "");
            EXPECT_EQ(text(5, "hysteria2ObfuscationPassword"), row.answered ? "typed-obfs" : "");
            EXPECT_EQ(restored.at(serviceID(2)).password(),
                      row.answered ? std::optional<std::string>("b831381d-6324-4d53-ad4f-8cda48b30811") : std::nullopt);

            std::vector<Field> missing;
            for (const auto& entry : sheet.result()->secretsStillMissing) missing.emplace_back(entry.id, entry.field);
            std::vector<Field> expected{{serviceID(1), identity}, {serviceID(6), sshKey}};
            if (!row.answered) expected = asked;
            EXPECT_EQ(missing, expected);
            auto* note = sheet.findChild<QLabel*>(QStringLiteral("noteNotCarried"));
            ASSERT_TRUE(note);
            EXPECT_TRUE(note->text().contains(QStringLiteral("\u201Cssh\u201D (Private Key)"))) << note->text().toStdString();
            EXPECT_TRUE(note->text().contains(QStringLiteral("\u201Ctrojan\u201D (Client Certificate)")));
            EXPECT_EQ(note->text().contains(QStringLiteral("ShadowTLS Password")), !row.answered);
            EXPECT_TRUE(sheet.findChild<QLabel*>(QStringLiteral("notePasswords"))) << "the passwords left blank are named too";
        }
    }
}

TEST_F(SealedFilesTest, AnOlderFileInClearStillReadsAndTheArchiveSealsIt) {
    std::filesystem::create_directories(backups);
    std::filesystem::create_directories(dir.file("group"));
    const std::string old = backups + "/" + ConfigBackupArchive::fileName(sealedAt("2025-05-01T00:00:00Z"));
    std::ofstream(old) << ConfigSnapshot::encode(stored);
    std::ofstream(file) << ConfigSnapshot::encode(stored);
    const std::string preserved = file + ".before-recovery-20250501-000000";
    std::ofstream(preserved) << ConfigSnapshot::encode(stored);
    for (ValueSealer* reader : {sealer.get(), static_cast<ValueSealer*>(nullptr)}) {
        const std::optional<SnapshotSealing::Read> read = SnapshotSealing::read(file, reader);
        ASSERT_TRUE(read);
        EXPECT_FALSE(read->wasSealed);
        EXPECT_EQ(read->snapshot, stored);
    }

    // Without a key the clear file is the only copy of its secrets: it stays as it was.
    const ConfigBackupArchive locked(backups, sealedNoKeySealer());
    EXPECT_FALSE(locked.sealClearFiles());
    EXPECT_EQ(sealedText(old), ConfigSnapshot::encode(stored));

    // The first write that can seal rewrites it and the copy a recovery preserved sealed, under their own
    // names; the snapshot file is replaced.
    const ConfigBackupArchive archive(backups, sealer);
    ConfigSnapshotService service = makeService(archive, sealer);
    ASSERT_TRUE(service.writeNow());
    EXPECT_EQ(archive.archiveFileNames().size(), 1u) << "the same content as the old file adds no file";
    expectNoSecretIn(sealedFilesUnder(dir.path()));
    EXPECT_EQ(ConfigSnapshot::read(old, sealer.get()), stored);
    EXPECT_EQ(ConfigSnapshot::read(preserved, sealer.get()), stored);
}

TEST_F(SealedFilesTest, AWriteWithoutAKeyCarriesNoSecretAndSaysSoOnce) {
    platform::log::testing::LogCapture logs("default");
    const std::shared_ptr<ValueSealer> none = sealedNoKeySealer();
    const ConfigBackupArchive archive(backups, none);
    ConfigSnapshotService service = makeService(archive, none);
    ASSERT_TRUE(service.writeNow());
    vt.advance(platform::runtime::Seconds(60));
    ProxyServerProfile::fetchAll(context).front().setName("renamed");
    context.save();
    ASSERT_TRUE(service.writeNow());
    expectNoSecretIn(sealedFilesUnder(dir.path()));
    int said = 0;
    for (const std::string& line : logs.texts()) said += line.find("without its 10 passwords, keys and links") != std::string::npos;
    EXPECT_EQ(said, 1) << "once, not at each write";

    const std::optional<SnapshotSealing::Read> read = SnapshotSealing::read(file, sealer.get());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->notCarried.size(), 10u) << "the record names each secret left out";
    ConfigSnapshot expected = sealedWithoutSecrets(stored);
    expected.proxies.front().name = "renamed";
    EXPECT_EQ(read->snapshot.proxies, expected.proxies);

    // The same content once a key is there is new content: the secrets are carried again.
    ConfigSnapshotService keyed = makeService(archive, sealer);
    const std::size_t before = archive.archiveFileNames().size();
    vt.advance(platform::runtime::Seconds(60));
    ASSERT_TRUE(keyed.writeNow());
    EXPECT_EQ(archive.archiveFileNames().size(), before + 1);
    EXPECT_EQ(ConfigSnapshot::read(file, sealer.get())->proxies.front().password, "trojan-pw-7Q1x");
}

// The key refused at launch and given later, with no save between: the snapshot and the archive are
// written again with every secret sealed, once, and not again while nothing changes.
TEST_F(SealedFilesTest, FilesWrittenWithoutTheKeyAreWrittenAgainWhenItArrives) {
    std::optional<Bytes> key;
    const auto keyed = std::make_shared<KeyedValueSealer>([&key] { return key; });
    const ConfigBackupArchive archive(backups, keyed);
    ConfigSnapshotService service = makeService(archive, keyed);
    service.start();
    vt.runUntilIdle();
    ASSERT_EQ(SnapshotSealing::read(file, keyed.get())->notCarried.size(), 10u);
    const std::size_t before = archive.archiveFileNames().size();

    key = Bytes(32, 0x11);
    ASSERT_TRUE(keyed->obtainKey());
    vt.advance(platform::runtime::Seconds(ConfigSnapshotService::delaySeconds));
    vt.runUntilIdle();
    const std::optional<SnapshotSealing::Read> read = SnapshotSealing::read(file, keyed.get());
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->notCarried.empty()) << "every secret carried now";
    EXPECT_EQ(read->snapshot.proxies, stored.proxies);
    EXPECT_EQ(archive.archiveFileNames().size(), before + 1);
    EXPECT_TRUE(SnapshotSealing::read(archive.sortedArchiveURLs().front(), keyed.get())->notCarried.empty());
    expectNoSecretIn(sealedFilesUnder(dir.path()));

    // Asked again while held, the key arrives no more: nothing is written.
    ASSERT_TRUE(keyed->obtainKey());
    vt.advance(platform::runtime::Seconds(60));
    EXPECT_EQ(archive.archiveFileNames().size(), before + 1);
}

TEST_F(SealedFilesTest, NewNoncesAloneNeverMakeANewArchiveFile) {
    const ConfigBackupArchive archive(backups, sealer);
    {
        ConfigSnapshotService service = makeService(archive, sealer);
        ASSERT_TRUE(service.writeNow());
        EXPECT_FALSE(service.writeNow()) << "unchanged content, though each seal draws a new nonce";
    }
    // The next launch writes its snapshot again, and the archive sees the same content.
    vt.advance(platform::runtime::Seconds(3600));
    ConfigSnapshotService next = makeService(archive, sealer);
    ASSERT_TRUE(next.writeNow());
    EXPECT_EQ(archive.archiveFileNames().size(), 1u);
}

TEST_F(SealedFilesTest, TheSafetyCopyIsSealedAndTheExportedDocumentHoldsTheSecretsForTheUserAlone) {
    FakeSurroundings deps;
    deps.folder = dir.file("copies");
    ConfigBackupService service(context, deps, sealer);

    const std::string exported = dir.file("export/muvelo-backup.json");
    std::filesystem::create_directories(dir.file("export"));
    runVoid(service.exportBackup(exported));
    EXPECT_EQ(sealedMode(exported), 0600u);
    const std::string text = sealedText(exported);
    for (const std::string& secret : secrets.texts) EXPECT_NE(text.find(secret), std::string::npos) << "its format: " << secret;
    EXPECT_EQ(text.find("sealedFields"), std::string::npos);

    std::set<UUID> unreadable;
    const std::string copy = run(service.writeSafetyCopy(*deps.folder, unreadable));
    expectNoSecretIn({copy});
    EXPECT_TRUE(unreadable.empty());
    EXPECT_EQ(service.decodeValidated(sealedText(copy)).configuration.proxies, stored.proxies);

    // Without a key the copy keeps none, and names each entry whose secret-store item must then stay.
    ConfigBackupService locked(context, deps, sealedNoKeySealer());
    const std::string bare = run(locked.writeSafetyCopy(dir.file("copies2"), unreadable));
    expectNoSecretIn({bare});
    EXPECT_EQ(unreadable, (std::set<UUID>{serviceID(1), serviceID(2), serviceID(3), serviceID(4), serviceID(5), serviceID(6),
                                          serviceID(7)}));
}

// A store whose key is not at hand reads its secrets as absent: an export then would be a backup that
// silently lacks them, and whose import never asks for them. It writes nothing and says why.
TEST_F(SealedFilesTest, AnExportWhileTheStoresSecretsAreLockedWritesNothingAndSaysWhy) {
    const std::string path = dir.file("sealed.store");
    const auto open = [&](std::optional<Bytes> key) {
        return std::make_shared<ModelContainer>(
            ConfigurationMigrationPlan::plan(),
            PersistenceStack::fileStoreConfiguration(path, std::make_shared<platform::store::KeyedValueSealer>([key] { return key; })));
    };
    {
        auto writing = open(Bytes(32, 0x22));
        ConfigRestoreService::restoreReplacing(secrets.snapshot, writing->mainContext(), hostLists);
        writing->mainContext().save();
    }
    struct Case {
        std::optional<Bytes> key;
        bool exports;
    };
    for (const Case& c : {Case{std::nullopt, false}, Case{Bytes(32, 0x22), true}}) {
        auto reopened = open(c.key);
        FakeSurroundings deps;
        ConfigBackupService service(reopened->mainContext(), deps, reopened->configuration().sealer);
        const std::string exported = dir.file(c.exports ? "export-open.json" : "export-locked.json");
        std::optional<std::string> failure;
        bool done = false;
        platform::runtime::Task<>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            try {
                co_await service.exportBackup(exported);
            } catch (const std::exception& error) {
                failure = error.what();
            }
            done = true;
        });
        vt.runUntilIdle();
        ASSERT_TRUE(done);
        EXPECT_EQ(std::filesystem::exists(exported), c.exports);
        EXPECT_EQ(deps.activity.size(), c.exports ? 1u : 0u);
        if (c.exports) {
            EXPECT_FALSE(failure) << *failure;
            continue;
        }
        ASSERT_TRUE(failure);
        EXPECT_EQ(*failure, "Some passwords, keys or subscription links are locked in the secret store, so a backup would not "
                            "hold them. Unlock the secret store, then export again.");
    }
    // An import would replace the locked secrets while the copy saved first cannot hold them: its plan says so.
    for (const bool locked : {true, false}) {
        auto reopened = open(locked ? std::nullopt : std::optional<Bytes>(Bytes(32, 0x22)));
        FakeSurroundings deps;
        ConfigBackupService service(reopened->mainContext(), deps, reopened->configuration().sealer);
        EXPECT_EQ(service.makePlan(service.decodeValidated(ConfigSnapshot::encode(secrets.snapshot))).currentSecretsLocked, locked);
    }
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

// One archive file, each byte of its record and of a member name changed: the import refuses it or reads
// every secret as it was sealed (or names it not carried); never a sealed value read as clear. A damaged
// newest file is named in the log and passed over for the next older one, and is never sealed again.
TEST_F(SealedFilesTest, ADamagedArchiveFileIsRefusedAndTheNextOlderIsOffered) {
    const ConfigBackupArchive archive(backups, sealer);
    ConfigSnapshotService service = makeService(archive, sealer);
    ASSERT_TRUE(service.writeNow());
    vt.advance(platform::runtime::Seconds(60));
    ProxyServerProfile::fetchAll(context).front().setName("trojan two");
    context.save();
    ASSERT_TRUE(service.writeNow());
    const std::vector<std::string> files = archive.sortedArchiveURLs();
    ASSERT_EQ(files.size(), 2u);
    const std::string newest = sealedText(files.front());

    const auto secretsOfStore = testsupport::SealedSnapshots::secretsOf(stored);
    FakeSurroundings deps;
    ConfigBackupService importer(context, deps, sealer);
    std::size_t refused = 0;
    for (std::size_t position : testsupport::SealedSnapshots::recordAndNamePositions(newest)) {
        std::string damaged = newest;
        damaged[position] = char(damaged[position] ^ 0x01);
        std::optional<ConfigBackup> read;
        try {
            read = importer.decodeValidated(damaged);
        } catch (const ConfigBackupError&) {
            ++refused;
            continue;
        }
        const auto judged = testsupport::SealedSnapshots::judgeRead(secretsOfStore, {read->configuration, read->notCarried, true});
        ASSERT_NE(judged.verdict, testsupport::SealedSnapshots::Verdict::readWrong) << "byte " << position << ": " << judged.why;
    }
    EXPECT_GT(refused, 500u);

    struct Row {
        const char* what;
        std::function<void(nlohmann::json&)> change;
        std::optional<std::string> entry;
    };
    const std::vector<Row> rows{
        {"passwords swapped", [](nlohmann::json& d) { std::swap(d["proxies"][0]["password"], d["proxies"][1]["password"]); },
         std::string("trojan two")},
        {"a member renamed", [](nlohmann::json& d) { d["proxies"][0]["tls"]["clientIdentitx"] = d["proxies"][0]["tls"]["clientIdentity"]; d["proxies"][0]["tls"].erase("clientIdentity"); },
         std::string("trojan two")},
        {"the record removed", [](nlohmann::json& d) { d.erase("sealing"); }, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        nlohmann::json document = nlohmann::json::parse(newest);
        row.change(document);
        std::ofstream(files.front(), std::ios::trunc) << document.dump(2);
        platform::log::testing::LogCapture logs("default");
        const std::optional<ConfigBackupArchive::Restorable> offered = archive.newestRestorableArchive();
        ASSERT_TRUE(offered);
        EXPECT_EQ(offered->location, files.back()) << "the next older file";
        EXPECT_EQ(offered->snapshot.proxies, stored.proxies);
        EXPECT_EQ(archive.restoreCandidate(std::nullopt), files.back());
        bool named = false;
        for (const std::string& line : logs.texts()) {
            named |= line.find(files.front().substr(files.front().find_last_of('/') + 1) + " is damaged") != std::string::npos;
        }
        EXPECT_TRUE(named) << "the log names the damaged file";
        try {
            importer.decodeValidated(document.dump());
            ADD_FAILURE() << "imported";
        } catch (const ConfigBackupError& error) {
            EXPECT_EQ(error, (ConfigBackupError{ConfigBackupError::Kind::damagedSecrets, row.entry}));
        }
    }

    // A file in the clear whose value looks sealed is damaged too: it is left as it is, never sealed.
    nlohmann::json clear = json::encode(stored);
    clear["proxies"][0]["password"] = nlohmann::json::parse(newest)["proxies"][0]["password"];
    const std::string clearFile = backups + "/" + ConfigBackupArchive::fileName(sealedAt("2025-05-01T00:00:00Z"));
    std::ofstream(clearFile) << clear.dump(2);
    const std::string before = sealedText(clearFile);
    EXPECT_TRUE(archive.sealClearFiles());
    EXPECT_EQ(sealedText(clearFile), before);
}

// A store whose key is not at hand: a snapshot of it lacks the secrets, so a write says so in the file
// (each secret not carried, with why) where no earlier file holds them, and leaves the snapshot file
// and the newest archive file that hold them as they are; once the key comes every secret is written.
TEST_F(SealedFilesTest, AWriteThatCannotReadTheStoresSecretsSaysSoAndNeverReplacesTheFileThatHoldsThem) {
    const std::string path = dir.file("sealed.store");
    std::optional<Bytes> key = Bytes(32, 0x11);
    const auto open = [&] {
        return std::make_shared<ModelContainer>(
            ConfigurationMigrationPlan::plan(),
            PersistenceStack::fileStoreConfiguration(path, std::make_shared<KeyedValueSealer>([&key] { return key; })));
    };
    {
        auto writing = open();
        ConfigRestoreService::restoreReplacing(secrets.snapshot, writing->mainContext(), hostLists);
        writing->mainContext().save();
    }
    const ConfigBackupArchive archive(backups, sealer);
    {
        auto keyed = open();
        ConfigSnapshotService service({&keyed->mainContext(), file, nullptr, &archive, nullptr, "3.0", keyed->configuration().sealer},
                                      MainActor(vt.executor(), vt.clock()));
        ASSERT_TRUE(service.writeNow());
    }
    const std::string held = sealedText(file);
    const std::vector<std::string> archived = archive.sortedArchiveURLs();
    ASSERT_EQ(archived.size(), 1u);

    key.reset();
    auto locked = open();
    ProxyServerProfile::fetchAll(locked->mainContext()).front().setName("renamed while locked");
    locked->mainContext().save();
    platform::log::testing::LogCapture logs("default");
    vt.advance(platform::runtime::Seconds(60));
    ConfigSnapshotService service({&locked->mainContext(), file, nullptr, &archive, nullptr, "3.0", locked->configuration().sealer},
                                  MainActor(vt.executor(), vt.clock()));
    EXPECT_FALSE(service.writeNow());
    EXPECT_EQ(sealedText(file), held) << "the snapshot that holds them stays";
    EXPECT_EQ(archive.sortedArchiveURLs(), archived) << "so does the newest archive file";
    bool said = false;
    for (const std::string& line : logs.texts()) said |= line.find("Configuration snapshot not replaced: 10 passwords") != std::string::npos;
    EXPECT_TRUE(said);
    // The archive alone keeps its newest file as well.
    const SnapshotSealing::Written bare = SnapshotSealing::write(SnapshotBuilding::makeSnapshot(locked->mainContext(), "3.0", sealedAt("2025-07-01T00:00:00Z")),
                                                                 locked->configuration().sealer.get(),
                                                                 SnapshotBuilding::lockedSecrets(locked->mainContext()));
    archive.write(SnapshotBuilding::makeSnapshot(locked->mainContext(), "3.0", sealedAt("2025-07-01T00:00:00Z")), bare.bytes, bare.fingerprint);
    EXPECT_EQ(archive.sortedArchiveURLs(), archived);

    // Where no earlier file holds them, the file names each secret it lacks and why.
    std::filesystem::remove(file);
    ASSERT_TRUE(service.writeNow());
    const std::optional<SnapshotSealing::Read> read = SnapshotSealing::read(file, sealer.get());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->notCarried.size(), 10u);
    const nlohmann::json written = nlohmann::json::parse(sealedText(file));
    for (const nlohmann::json& item : written["notCarried"]) EXPECT_EQ(item.value("reason", ""), "the store's key is not available now");
    for (const ConfigSnapshot::Proxy& proxy : read->snapshot.proxies) {
        if (proxy.id == serviceID(1) || proxy.id == serviceID(7)) {
            EXPECT_TRUE(proxy.passwordInKeychain) << proxy.name << ": so an import asks";
        }
    }

    // The key comes: every secret is written again.
    key = Bytes(32, 0x11);
    ASSERT_TRUE(StoreKeyWatch::askAgain(*locked));
    vt.advance(platform::runtime::Seconds(60));
    ASSERT_TRUE(service.writeNow());
    const std::optional<SnapshotSealing::Read> again = SnapshotSealing::read(file, sealer.get());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->notCarried.empty());
    EXPECT_EQ(again->snapshot.proxies.front().name, "renamed while locked");
}

} // namespace
} // namespace muvelo

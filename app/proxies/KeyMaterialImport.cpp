#include "app/proxies/KeyMaterialImport.h"

#include "app/shell/MainActor.h"
#include "platform/runtime/Task.h"
#include "platform/system/FileRead.h"

namespace muvelo {

KeyMaterialImport::KeyMaterialImport(KeyMaterialReader reader, asio::any_io_executor background,
                                     std::function<void(const Change&)> onChange, QObject* parent)
    : QObject(parent), reader_(std::move(reader)), background_(std::move(background)), onChange_(std::move(onChange)) {}

KeyMaterialImport::~KeyMaterialImport() { *alive_ = false; }

void KeyMaterialImport::importFiles(const std::vector<std::string>& paths) {
    if (paths.empty() || reading_) return;
    reading_ = true;
    emit changed();
    // A chosen file can be slow storage, or a FIFO no one writes to: read off the GUI thread, and
    // only regular files.
    std::shared_ptr<bool> alive = alive_;
    asio::any_io_executor background = background_;
    platform::runtime::Task<void>::spawn(
        MainActor::current().executor(), [this, alive, background, paths]() -> asio::awaitable<void> {
            std::optional<Bytes> joined = Bytes{};
            auto readThere = [&]() -> asio::awaitable<void> {
                for (std::size_t i = 0; i < paths.size() && joined; ++i) {
                    // One byte over the limit is enough to know the file is too large.
                    auto contents = platform::system::readRegularFile(paths[i], maximumFileBytes + 1);
                    if (!contents || contents.value->size() > maximumFileBytes) {
                        joined.reset();
                        break;
                    }
                    if (i > 0) joined->push_back(0x0A);
                    joined->insert(joined->end(), contents.value->begin(), contents.value->end());
                }
                co_return;
            };
            co_await platform::runtime::runOn(background, readThere);
            if (!*alive) co_return;
            if (!joined) {
                reading_ = false;
                pending_.reset();
                emit changed();
                onChange_(Change{Change::Case::refused, std::nullopt, KeyImportProblem::of(KeyImportProblem::Case::unreadable)});
                co_return;
            }
            reading_ = false;
            importBytes(std::move(*joined));
        });
}

void KeyMaterialImport::importPasted(const QString& text) {
    if (text.trimmed().isEmpty()) return;
    const QByteArray utf8 = text.toUtf8();
    importBytes(Bytes(utf8.begin(), utf8.end()));
}

void KeyMaterialImport::importBytes(Bytes bytes) {
    reading_ = true;
    emit changed();
    // Whether a passphrase is needed can cost a whole import (a PKCS #12 file), so it is asked off the
    // GUI thread too.
    std::shared_ptr<bool> alive = alive_;
    KeyMaterialReader reader = reader_;
    asio::any_io_executor background = background_;
    platform::runtime::Task<void>::spawn(
        MainActor::current().executor(), [this, alive, reader, background, bytes = std::move(bytes)]() -> asio::awaitable<void> {
            const bool needs = co_await needsPassphraseInBackground(reader, bytes, background);
            if (!*alive) co_return;
            if (needs) {
                reading_ = false;
                pending_ = bytes;
                emit changed();
                onChange_(Change{Change::Case::refused, std::nullopt, KeyImportProblem::of(KeyImportProblem::Case::needsPassphrase)});
                co_return;
            }
            pending_.reset();
            const KeyReadOutcome outcome = co_await readInBackground(reader, bytes, std::nullopt, background);
            if (*alive) finish(outcome);
        });
}

void KeyMaterialImport::unlock(const std::string& passphrase) {
    if (!pending_ || passphrase.empty() || reading_) return;
    startRead(*pending_, passphrase);
}

void KeyMaterialImport::startRead(Bytes bytes, std::optional<std::string> passphrase) {
    reading_ = true;
    emit changed();
    std::shared_ptr<bool> alive = alive_;
    KeyMaterialReader reader = reader_;
    asio::any_io_executor background = background_;
    platform::runtime::Task<void>::spawn(MainActor::current().executor(),
                                         [this, alive, reader, background, bytes = std::move(bytes),
                                          passphrase = std::move(passphrase)]() -> asio::awaitable<void> {
                                             const KeyReadOutcome outcome =
                                                 co_await readInBackground(reader, bytes, passphrase, background);
                                             if (*alive) finish(outcome);
                                         });
}

void KeyMaterialImport::finish(const KeyReadOutcome& outcome) {
    reading_ = false;
    if (const auto* material = std::get_if<ProxyKeyMaterial>(&outcome)) {
        pending_.reset();
        emit changed();
        onChange_(Change{Change::Case::imported, *material, std::nullopt});
        return;
    }
    const KeyImportProblem problem = std::get<KeyImportProblem>(outcome);
    // A wrong passphrase keeps the material for another try.
    const bool retry = problem.problemCase == KeyImportProblem::Case::wrongPassphrase ||
                       problem.problemCase == KeyImportProblem::Case::pkcs12WrongPassword;
    if (!retry) pending_.reset();
    emit changed();
    onChange_(Change{Change::Case::refused, std::nullopt, problem});
}

void KeyMaterialImport::clear() {
    pending_.reset();
    emit changed();
    onChange_(Change{Change::Case::cleared, std::nullopt, std::nullopt});
}

} // namespace muvelo

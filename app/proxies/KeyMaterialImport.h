#pragma once

// What a key row takes in, without its widgets: files read within a size limit, pasted text, the
// passphrase asked for when the reader needs one, and the reader run on the background executor,
// never on the GUI thread. Its owner holds what is kept (the material and the last problem) and hears
// every outcome; the import keeps only what a read in progress needs. Main actor only.

#ifndef Q_MOC_RUN
#include "app/entities/KeyImportProblem.h"
#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"
#include <asio/any_io_executor.hpp>
#endif

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

// How a key row names imported material instead of showing the key itself.
struct KeyMaterialSummary {
    std::string kind;                  // a key kind, a certificate's name
    std::optional<std::string> detail;  // a fingerprint or the like
    std::optional<Date> expires;
    friend bool operator==(const KeyMaterialSummary&, const KeyMaterialSummary&) = default;
};

class KeyMaterialImport : public QObject {
    Q_OBJECT
public:
    struct Change {
        enum class Case { imported, refused, cleared };
        Case kind = Case::cleared;
        std::optional<ProxyKeyMaterial> material;  // imported
        std::optional<KeyImportProblem> problem;   // refused
    };
    static constexpr std::size_t maximumFileBytes = 1024 * 1024;

    // `background` runs the reader; `onChange` hears every outcome on the main actor.
    KeyMaterialImport(KeyMaterialReader reader, asio::any_io_executor background, std::function<void(const Change&)> onChange,
                      QObject* parent = nullptr);
    ~KeyMaterialImport() override;

    bool isReading() const noexcept { return reading_; }
    bool awaitsPassphrase() const noexcept { return pending_.has_value(); }

    // The chosen files, joined by a line feed; one unreadable or too large refuses the whole choice.
    // No paths (a cancelled panel) changes nothing.
    void importFiles(const std::vector<std::string>& paths);
    // Blank text adds nothing.
    void importPasted(const QString& text);
    void importBytes(Bytes bytes);
    // Reads the material waiting for its passphrase again with `passphrase`; nothing while none waits,
    // the passphrase is empty or a read runs.
    void unlock(const std::string& passphrase);
    void clear();

signals:
    // Whether a read runs or a passphrase is awaited changed.
    void changed();

private:
    void startRead(Bytes bytes, std::optional<std::string> passphrase);
    void finish(const KeyReadOutcome& outcome);

    KeyMaterialReader reader_;
    asio::any_io_executor background_;
    std::function<void(const Change&)> onChange_;
    // Whether this import still exists when a background read ends.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::optional<Bytes> pending_;
    bool reading_ = false;
};

} // namespace muvelo

#pragma once

// The form row that takes in key material: files chosen or text pasted, a passphrase asked for when
// the reader needs one, and the reader run on the background executor, never on the GUI thread. The
// owner holds what is kept (the summary) and the last problem, hears every outcome and hands both back.

#ifndef Q_MOC_RUN
#include "app/proxies/keys/KeyImportProblem.h"
#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"
#endif

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;

namespace muvelo {

class HelpGlyph;
class ProxyFormNote;

struct KeyMaterialSummary {
    std::string kind;                  // a key kind, a certificate's name
    std::optional<std::string> detail;  // a fingerprint or the like
    std::optional<Date> expires;
    friend bool operator==(const KeyMaterialSummary&, const KeyMaterialSummary&) = default;
};

// Where chosen files come from: the open panel in the app, a list in tests.
class KeyFileChooser {
public:
    virtual ~KeyFileChooser() = default;
    // The chosen paths in the order given; empty when cancelled.
    virtual std::vector<std::string> choose(QWidget* parent, bool several, const std::optional<std::string>& folder) = 0;
    // The file panel over this computer's files.
    static KeyFileChooser& openPanel();
};

class KeyMaterialField : public QWidget {
    Q_OBJECT
public:
    struct Change {
        enum class Case { imported, refused, cleared };
        Case kind = Case::cleared;
        std::optional<ProxyKeyMaterial> material;  // imported
        std::optional<KeyImportProblem> problem;   // refused
    };
    struct Setup {
        std::string title;            // translation keys
        std::string help;
        std::string passphraseTitle;
        // The message of a problem; none shows nothing for it.
        std::optional<QString> (*describe)(const KeyImportProblem&) = nullptr;
        KeyMaterialReader reader;
        std::optional<std::string> folder;
        bool takesSeveralFiles = false;
    };
    static constexpr std::size_t maximumFileBytes = 1024 * 1024;

    // `background` runs the reader; `onChange` hears every outcome on the GUI thread.
    KeyMaterialField(Setup setup, KeyFileChooser& files, asio::any_io_executor background,
                     std::function<void(const Change&)> onChange, QWidget* parent = nullptr);
    ~KeyMaterialField() override;

    // What the owner holds now, and its notice shown when no problem message is.
    void showHeld(const std::optional<KeyMaterialSummary>& summary, const std::optional<KeyImportProblem>& problem,
                  const std::optional<QString>& notice);

    bool isReading() const noexcept { return reading_; }
    bool awaitsPassphrase() const noexcept { return pending_.has_value(); }
    QLineEdit& passphraseField() noexcept { return *passphrase_; }
    QPushButton& unlockButton() noexcept { return *unlock_; }
    QPushButton& clearButton() noexcept { return *clear_; }
    QString summaryText() const;
    QString messageText() const;

    // The actions of the row's buttons.
    void chooseFiles();
    void addPasted(const QString& text);
    void beginImport(Bytes bytes);
    void unlock();
    void clearMaterial();

protected:
    void changeEvent(QEvent* event) override;

private:
    void startRead(Bytes bytes, std::optional<std::string> passphrase);
    void finish(const KeyReadOutcome& outcome);
    void render();
    void paste();

    Setup setup_;
    KeyFileChooser& files_;
    asio::any_io_executor background_;
    std::function<void(const Change&)> onChange_;
    // Whether this row still exists when a background read ends.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::optional<Bytes> pending_;
    bool reading_ = false;
    std::optional<KeyMaterialSummary> summary_;
    std::optional<KeyImportProblem> problem_;
    std::optional<QString> notice_;

    QLabel* title_;
    HelpGlyph* help_;
    QLabel* progress_;
    QPushButton* pasteButton_;
    QPushButton* chooseButton_;
    QPushButton* clear_;
    QLabel* summary_Label_;
    ProxyFormNote* message_;
    QWidget* passphraseRow_;
    QLabel* passphraseTitle_;
    QLineEdit* passphrase_;
    QPushButton* unlock_;
};

} // namespace muvelo

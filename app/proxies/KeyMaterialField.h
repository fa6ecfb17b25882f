#pragma once

// The form row that takes in key material: the file panel and the paste sheet, the passphrase row,
// the summary of what is held and the message of the last problem. It renders its import, which reads
// off the GUI thread, and forwards each button to it; the owner hands back what it holds.

#ifndef Q_MOC_RUN
#include "app/proxies/KeyMaterialImport.h"
#endif

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;

namespace muvelo {

class ElidedLabel;
class FormTextField;
class HelpGlyph;
class ProxyFormNote;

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
    using Change = KeyMaterialImport::Change;
    struct Setup {
        std::string title;            // translation keys
        std::string help;
        std::string passphraseTitle;
        // The message of a problem; none shows nothing for it.
        std::optional<QString> (*describe)(const KeyImportProblem&) = nullptr;
        std::optional<std::string> folder;
        bool takesSeveralFiles = false;
    };

    // The row keeps `import`, whose outcomes go to whoever made it.
    KeyMaterialField(Setup setup, KeyFileChooser& files, std::unique_ptr<KeyMaterialImport> import, QWidget* parent = nullptr);
    ~KeyMaterialField() override;

    // What the owner holds now, and its notice shown when no problem message is.
    void showHeld(const std::optional<KeyMaterialSummary>& summary, const std::optional<KeyImportProblem>& problem,
                  const std::optional<QString>& notice);

    KeyMaterialImport& import() noexcept { return *import_; }
    FormTextField& passphraseField() noexcept { return *passphrase_; }
    QPushButton& unlockButton() noexcept { return *unlock_; }
    QPushButton& clearButton() noexcept { return *clear_; }
    QString summaryText() const;
    QString messageText() const;

    // The actions of the row's buttons.
    void chooseFiles();
    void unlock();
    void clearMaterial();

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();
    void paste();

    Setup setup_;
    KeyFileChooser& files_;
    std::unique_ptr<KeyMaterialImport> import_;
    std::optional<KeyMaterialSummary> summary_;
    std::optional<KeyImportProblem> problem_;
    std::optional<QString> notice_;

    QLabel* title_;
    HelpGlyph* help_;
    QLabel* progress_;
    QPushButton* pasteButton_;
    QPushButton* chooseButton_;
    QPushButton* clear_;
    QWidget* summaryRow_;
    ElidedLabel* summaryKind_;
    ElidedLabel* summaryDetail_;
    QLabel* summaryExpiry_;
    ProxyFormNote* message_;
    QWidget* passphraseRow_;
    QLabel* passphraseTitle_;
    FormTextField* passphrase_;
    QPushButton* unlock_;
};

} // namespace muvelo

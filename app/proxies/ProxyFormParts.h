#pragma once

// Parts of the proxy sheet made apart from the rest of it: the note under a row and the client
// certificate row (which the protocol sections use too), the direct entry's section, the interface
// pickers' filling, the marks of the type picker and the boxes of the alerts.

#ifndef Q_MOC_RUN
#include "app/proxies/KeyMaterialField.h"
#include "app/proxies/ProxyFormModel.h"
#include "app/uikit/DeclaredLayout.h"
#endif

#include <QWidget>

#include <optional>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QMessageBox;
class QVBoxLayout;

namespace muvelo {

// A caption under a row: a symbol and a text in one colour, hidden while it has no text. The text is
// always plain, never read as markup, since some of it comes from outside (a server's error, a parse
// error of what the user typed).
class ProxyFormNote : public QWidget {
    Q_OBJECT
public:
    using Tone = ProxyFormModel::Note::Tone;
    explicit ProxyFormNote(QWidget* parent = nullptr);
    void showNote(const char* symbol, const QString& text, Tone tone);
    // Shows the note, or hides the row without one.
    void showNote(const std::optional<ProxyFormModel::Note>& note);
    void clear();
    QString text() const;

private:
    QLabel* symbol_;
    QLabel* text_;
};

// The client certificate row: a key material field for client identities over an import the model
// made, showing the identity the draft holds. `inOwnSection`: the row of the section the TLS kinds
// that cannot present one (REALITY, ShadowTLS) show instead of the TLS options.
class ClientCertificateRow : public QWidget {
    Q_OBJECT
public:
    ClientCertificateRow(ProxyFormModel& model, bool inOwnSection, KeyFileChooser& files, QWidget* parent = nullptr);
    KeyMaterialField& field() noexcept { return *field_; }
    void render();

private:
    ProxyFormModel& model_;
    bool inOwnSection_;
    KeyMaterialField* field_;
};

// The direct entry's section, at the end of `form`: the interface picker with its notice, the fall-back
// switch and the DNS and private-address switches. Inputs go to the model; `context` holds the
// connections (the sheet).
class ProxyFormDirectSection {
public:
    ProxyFormDirectSection(ProxyFormModel& model, QVBoxLayout& form, QObject& context);
    QWidget& section() const noexcept { return *section_; }
    QComboBox& interfacePicker() const noexcept { return *interface_; }
    void render();
    // The picker is filled again at the next render, in the language then.
    void forgetChoices() { shownChoices_.reset(); }

private:
    ProxyFormModel& model_;
    ui::Texts texts_;
    std::optional<std::vector<OutboundInterfaceChoice>> shownChoices_;
    QWidget* section_ = nullptr;
    QComboBox* interface_ = nullptr;
    ProxyFormNote* notice_ = nullptr;
    QCheckBox* fallsBack_ = nullptr;
    QCheckBox* dns_ = nullptr;
    QCheckBox* private_ = nullptr;
};

// An interface picker shows the state's choices (filled again only when they differ from `shown`,
// after `emptyChoice`) with the chosen interface's item selected.
void showInterfaceChoice(QComboBox& picker, std::optional<std::vector<OutboundInterfaceChoice>>& shown, const ProxyFormState& state,
                         const char* emptyChoice);
// The interface of the picker's item at `index` goes to the model.
void chooseInterface(ProxyFormModel& model, QComboBox& picker, int index);

// The type picker's mark of a proxy kind.
const char* proxyTypeSymbol(ProxyType type);

// The box of an alert the model asks for (deleted on close, its texts plain), and its "Save Anyway"
// button where it offers one.
struct ProxyFormAlertBox {
    QMessageBox* box;
    QAbstractButton* saveAnyway;
};
ProxyFormAlertBox makeProxyFormAlert(const ProxyFormModel::Alert& alert, QWidget* parent);

} // namespace muvelo

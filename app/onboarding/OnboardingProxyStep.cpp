// The step that asks for a first proxy server: its name, kind, address and port, whether it reaches
// private networks, and optional credentials; its main button saves through the model.
#include "app/onboarding/OnboardingStepViews.h"
#include "app/uikit/HelpGlyph.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <array>

namespace muvelo {

namespace {

// The three kinds the wizard offers, in their order, with the text each shows.
constexpr std::array<std::pair<ProxyType, const char*>, 3> wizardProxyKinds{{
    {ProxyType::socks5, "SOCKS5"},
    {ProxyType::http, "HTTP"},
    {ProxyType::https, "HTTPS"},
}};

// A form over the model's proxy draft. What the user enters goes straight into the model, and
// refresh() writes the model's values back into the controls, so the page keeps no copy of its
// own. The base class runs the saveProxy function handed to it when the main button is pressed.
class ProxyStep final : public OnboardingSaveStep {
public:
    ProxyStep(OnboardingViewModel& model, OnboardingWizardServices& services, MainActor actor, QWidget* parent)
        : OnboardingSaveStep(model, services, actor, &OnboardingViewModel::saveProxy, parent) {
        setObjectName(QStringLiteral("proxyStep"));
        column_->addWidget(new OnboardingStepHeader("server.rack", wizardcolor::purple(), "Add Your Proxy Server", std::nullopt, this));
        column_->addSpacing(4);
        auto* form = new QVBoxLayout();
        form->setSpacing(12);
        const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);

        name_ = field("name", "Name", "My Proxy", form);
        // textEdited fires only for the user's own typing, not for setText(), so the writes made
        // by refresh() do not come back as edits.
        connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setProxyName(text.toStdString()); });

        kind_ = new QComboBox(this);
        kind_->setObjectName(QStringLiteral("type"));
        kind_->setAccessibleName(wizardText("Type"));
        // Each entry carries its ProxyType as an integer; refresh() and pickKind() go by that
        // value and not by the position in the list.
        for (const auto& [type, text] : wizardProxyKinds) kind_->addItem(QString::fromLatin1(text), static_cast<int>(type));
        addRow("Type", kind_, form, true);
        // activated, too, fires only on a choice by the user, so selecting the entry in refresh()
        // does not reset the port.
        connect(kind_, &QComboBox::activated, this, [this](int index) { pickKind(index); });

        host_ = field("server", "Server", "127.0.0.1", form);
        host_->setFont(mono);
        connect(host_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setProxyHost(text.toStdString()); });

        port_ = new QLineEdit(this);
        port_->setObjectName(QStringLiteral("port"));
        port_->setPlaceholderText(QStringLiteral("1080"));
        port_->setAccessibleName(wizardText("Port"));
        port_->setFont(mono);
        port_->setFixedWidth(100);
        addRow("Port", port_, form, true);
        connect(port_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setProxyPort(text.toStdString()); });

        privateNetworks_ = new QCheckBox(this);
        privateNetworks_->setObjectName(QStringLiteral("privateNetworks"));
        privateNetworks_->setAccessibleName(wizardText("Private Networks"));
        auto* privateRow = new QWidget(this);
        auto* privateLine = new QHBoxLayout(privateRow);
        privateLine->setContentsMargins(0, 0, 0, 0);
        privateLine->addWidget(privateNetworks_);
        privateLine->addWidget(HelpGlyph::explaining("Only if your proxy can reach that network.", privateRow));
        addRow("Private Networks", privateRow, form, true);
        connect(privateNetworks_, &QCheckBox::toggled, this, [this](bool on) {
            // toggled also fires when refresh() calls setChecked(). The comparison stops the model
            // from being told a value it already has.
            if (on != model_.proxyCanReachPrivateNetwork()) model_.setProxyCanReachPrivateNetwork(on);
        });

        username_ = field("username", "Username", "Optional", form);
        connect(username_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setProxyUsername(text.toStdString()); });
        password_ = field("password", "Password", "Optional", form);
        password_->setEchoMode(QLineEdit::Password);
        connect(password_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setProxyPassword(text.toStdString()); });

        column_->addLayout(form);
        // Has to precede follow(), whose first refresh() already updates the error line and the
        // main button made here.
        addSaveFooter();
        follow();
    }

    void refresh() override {
        show(name_, model_.proxyName());
        show(host_, model_.proxyHost());
        show(port_, model_.proxyPort());
        show(username_, model_.proxyUsername());
        show(password_, model_.proxyPassword());
        // Selects the entry whose stored type equals the model's. If the model holds a kind the
        // wizard does not offer, nothing matches and the selection stays as it was.
        for (int index = 0; index < kind_->count(); ++index)
            if (kind_->itemData(index).toInt() == static_cast<int>(model_.proxyType())) kind_->setCurrentIndex(index);
        privateNetworks_->setChecked(model_.proxyCanReachPrivateNetwork());
        // The main button is enabled only while the input is valid and no save is running.
        refreshSaveFooter(model_.isSavingProxy(), model_.isProxyInputValid());
    }

private:
    // Makes a text field, adds it to the form as a full-width row and returns it for the caller to
    // connect. The label doubles as the accessible name, since the visible label is a separate
    // widget.
    QLineEdit* field(const char* objectName, const char* label, const char* placeholder, QVBoxLayout* form) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::fromLatin1(objectName));
        edit->setPlaceholderText(wizardText(placeholder));
        edit->setAccessibleName(wizardText(label));
        addRow(label, edit, form, false);
        return edit;
    }

    void addRow(const char* label, QWidget* control, QVBoxLayout* form, bool natural) {
        auto* row = new QHBoxLayout();
        QLabel* text = wizardLabel(wizardText(label), WizardFont::callout, QColor(), this);
        text->setWordWrap(false);
        text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // One width for the labels lines up the left edges of the controls across the rows.
        text->setFixedWidth(120);
        row->addWidget(text);
        // A natural control gets no stretch and the room after it goes to the spacer below, so the
        // port field keeps its 100 pixels. Other controls take factor 1 and fill the row.
        row->addWidget(control, natural ? 0 : 1);
        if (natural) row->addStretch(1);
        form->addLayout(row);
    }

    static void show(QLineEdit* edit, const std::string& value) {
        const QString text = QString::fromStdString(value);
        // setText() moves the cursor to the end and clears the undo history. When a typed
        // character comes back from the model as the same text, the field is left alone and the
        // user can go on typing in the middle of a word.
        if (edit->text() != text) edit->setText(text);
    }

    // A change of kind writes the kind's port; picking the kind shown changes nothing.
    void pickKind(int index) {
        const auto type = static_cast<ProxyType>(kind_->itemData(index).toInt());
        if (type == model_.proxyType()) return;
        // applyDefaultPort() is not told the kind, so the new one has to be in the model first.
        // Going from SOCKS5 to HTTP replaces the port, even one typed by hand.
        model_.setProxyType(type);
        model_.applyDefaultPort();
    }

    // The controls are children of the page and are deleted with it; these pointers only refer to
    // them.
    QLineEdit* name_;
    QComboBox* kind_;
    QLineEdit* host_;
    QLineEdit* port_;
    QCheckBox* privateNetworks_;
    QLineEdit* username_;
    QLineEdit* password_;
};

} // namespace

// The only way to create the step from outside this file. The actor goes on to the base class,
// which runs the save on its executor.
OnboardingStepPage* makeProxyStep(OnboardingViewModel& model, OnboardingWizardServices& services, MainActor actor, QWidget* parent) {
    return new ProxyStep(model, services, actor, parent);
}

} // namespace muvelo

/*
 * Renders the proxy form to picture files over one services object, which stands in for the store,
 * the editing service and the environment that a form model asks for. Each picture takes the same
 * path: a sheet is built in add or edit mode, told to appear, filled by typing or by writing its
 * state, scrolled where a section matters, then shown, settled, saved and hidden. Stored proxies
 * are inserted in the shared context before the sheets that edit them. The results are folded into
 * one flag, so a picture that fails does not keep the next ones from being made.
 */
#include "app/screenshots/ProxySheetScreenshots.h"

#include "app/entities/ProxyServerProfile.h"
#include "app/proxies/MonospacedTextField.h"
#include "app/proxies/ProtocolFormSections.h"
#include "app/proxies/ProxyFormView.h"
#include "app/screenshots/PictureSettling.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>

namespace muvelo {

namespace {

// A store in memory with one stored proxy; nothing is saved from the pictures' sheets.
class PictureProxyServices final : public ProxyFormServices, public EditingEnvironment, public ProxyEditingService::Dependencies {
public:
    // Holds the context that context() hands out, so it must outlive the sheets and the records
    // made in it. The services are declared first in saveProxySheetScreenshots and so go last.
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());

    platform::store::ModelContext& context() override { return container->mainContext(); }
    // The object is its own set of dependencies, and its own environment below: one lifetime
    // covers all the references handed out here.
    ProxyEditingService::Dependencies& editing() override { return *this; }
    asio::awaitable<std::optional<TLSPreflightFailure>> tlsPreflight(ProxyDraft, std::optional<ProxyServerProfile>) override {
        co_return std::nullopt;
    }
    asio::awaitable<ProxyFormHostKeyCheck> hostKeyCheck(ProxyDraft, std::optional<ProxyServerProfile>) override {
        co_return ProxyFormHostKeyCheck::proceed();
    }
    // The pictures' rows keep their passwords in the records.
    ProxyServerProfile::KeychainPasswordReader secretStorePasswords() override { return {}; }
    void save(platform::store::ModelContext&) override {}
    void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
    // A push has to return a task, so this gives one whose body ends as soon as it runs.
    PushTask startPush(ExtensionPush, platform::store::ModelContext&) override {
        return PushTask::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    }
    // A fixed moment, so nothing that is dated through the environment differs from one render to
    // the next.
    Date now() override { return Date{0}; }
    void activeConfigurationEdited() override {}
    EditingEnvironment& environment() override { return *this; }
    void savePassword(const std::string&, const ProxyServerProfile&) override {}
    void deletePassword(const UUID&) override {}
    std::optional<UUID> discoveryFallbackProxyID() override { return std::nullopt; }
    // Reads with an empty keychain reader, in step with secretStorePasswords(): the password comes
    // from the record that setPassword() wrote.
    std::optional<std::string> readStoredPassword(const ProxyServerProfile& profile) override { return profile.readPassword({}); }
    std::string entrySummary(const ProxyDraft&) override { return {}; }
    std::string changeSummary(const ProxyDraft&, const ProxyDraft&) override { return {}; }
};

// Handling one event can post others, such as a layout and then a repaint, hence several passes.
// The number is fixed: work that needs longer than five passes is not waited for here.
void settleSheet() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// A sheet that is already visible is not shown again, so a scroll position set by the caller
// stays. It is hidden at the end and not closed, which lets a caller change the same sheet and
// save it once more, as the edit and problem pictures do.
bool saveSheet(ProxyFormView& sheet, const QDir& folder, const QString& name) {
    if (!sheet.isVisible()) sheet.show();
    settleSheet();
    const bool saved = saveSettledPicture(sheet, folder, name);
    sheet.hide();
    return saved;
}

// The pictures fetch no host key.
class PictureHostKeys final : public SSHHostKeyFetcher {
public:
    asio::awaitable<SSHPublicKey> fetchSSHHostKey(ProxyTransportEndpoint, double) override {
        throw std::runtime_error("no host key in pictures");
        // The throw comes first, so this line is not reached, but it makes the function a
        // coroutine. Without it the exception would leave the call itself and not arrive through
        // the awaitable.
        co_return SSHPublicKey{};
    }
};

// Scrolls the sheet's form so that the protocol section holding `widget` is in sight.
void scrollTo(ProxyFormView& sheet, QWidget* widget) {
    if (auto* scroll = sheet.findChild<QScrollArea*>()) {
        // Positions inside the scrolled form are only right once the layout has run, so pending
        // events are handled before any is read.
        settleSheet();
        scroll->ensureWidgetVisible(widget, 0, 0);
        // Puts the widget's top 8 pixels below the top edge: a section at 300 gives a value of
        // 292. The bar clamps the value to its range, so a section near the end of the form comes
        // to rest lower down. mapTo() needs the widget to lie inside the scrolled one.
        scroll->verticalScrollBar()->setValue(widget->mapTo(scroll->widget(), QPoint(0, 0)).y() - 8);
    }
}

// Only inserts the record: the caller saves the context once it has made all it needs. No password
// is set.
ProxyServerProfile storedProxy(platform::store::ModelContext& context, const char* name, ProxyType type, const char* host,
                               std::int64_t port) {
    ProxyServerProfile::Values values;
    values.name = name;
    values.type = type;
    values.host = host;
    values.port = port;
    return ProxyServerProfile::insert(context, values);
}

void typeInto(QLineEdit& field, const char* text) {
    field.setText(QString::fromUtf8(text));
    // setText() does not send textEdited, which Qt keeps for a user's typing, so it is sent by
    // hand for handlers that listen to edits.
    emit field.textEdited(field.text());
}

// A sheet as the presenter makes it, with its model over the pictures' services.
std::unique_ptr<ProxyFormView> pictureSheet(PictureProxyServices& services, ProxyFormState::Mode mode, asio::any_io_executor background,
                                            ProtocolFormSections* sections = nullptr) {
    // The view takes the model over; `services` and `sections` stay the caller's and have to
    // outlive the sheet. Without `sections` the sheet is made with a null pointer for them.
    auto model = std::make_unique<ProxyFormModel>(std::move(mode), services, std::move(background));
    return std::make_unique<ProxyFormView>(std::move(model), KeyFileChooser::openPanel(), sections);
}

// The sheet of a stored proxy of `type`, its state set by `fill`, scrolled to its protocol section.
bool saveProtocolSheet(PictureProxyServices& services, ProtocolFormSections& sections, ProxyType type, const char* name,
                       void (*fill)(ProxyFormState&), const QDir& folder, const QString& file, asio::any_io_executor background) {
    // Inserts and saves a proxy of its own on each call, so the sheet edits a stored record.
    // `fill` is a plain function pointer, so the lambdas passed for it cannot capture anything.
    ProxyServerProfile::Values values;
    values.name = name;
    values.type = type;
    values.host = "edge.example.net";
    values.port = 443;
    // These two kinds get a user name in the form of a UUID; the other kinds leave it unset.
    if (type == ProxyType::tuic || type == ProxyType::trustTunnel) values.username = "9a3b1c2d-4e5f-4a6b-8c9d-0e1f2a3b4c5d";
    ProxyServerProfile stored = ProxyServerProfile::insert(services.context(), values);
    stored.setPassword("correct horse");
    services.context().save();
    const auto owned = pictureSheet(services, ProxyFormState::Mode::edit(ProxyPageEntry::server(stored)), background, &sections);
    ProxyFormView& sheet = *owned;
    sheet.appear();
    // Runs after appear(), so whatever that does to the state cannot overwrite the sample values.
    fill(sheet.model().state());
    // `fill` assigns fields one by one, so the change is announced once, after the last of them.
    emit sheet.model().state().changed();
    sheet.show();
    settleSheet();
    for (QWidget* section : sheet.findChildren<QWidget*>("protocolSection")) {
        // isHidden() is true only for a widget hidden itself, whereas isVisible() would also be
        // false because of a hidden parent. The first section left showing is the one to scroll
        // to.
        if (section->isHidden()) continue;
        // The section at the top of the sheet's scrolled form, with the rows after it below.
        if (auto* scroll = sheet.findChild<QScrollArea*>())
            scroll->verticalScrollBar()->setValue(section->mapTo(scroll->widget(), QPoint(0, 0)).y() - 12);
        break;
    }
    // The sheet is visible by now, so saveSheet() leaves it as scrolled.
    return saveSheet(sheet, folder, file);
}

// "SOCKS5-TLS" as "socks5-tls": the kind's part of a picture's file name.
QString kindFileName(ProxyType type) {
    QString name;
    // Each character that is no letter or number becomes one hyphen, so "A b+c" would give
    // "a-b-c". The name is walked byte by byte, which suits ASCII names. Two kinds whose names
    // differ only in such characters would share a file.
    for (const char c : displayName(type)) name += QChar::isLetterOrNumber(c) ? QChar(c).toLower() : QChar('-');
    return name;
}

// The add sheet of each kind as the user picks it, before anything but its address is typed: the top
// with the kind's fields and hints, and, for a kind with sections of its own, the first of them.
bool saveAddSheetsOfEveryKind(PictureProxyServices& services, ProtocolFormSections& sections, const QDir& folder,
                              const QString& suffix, asio::any_io_executor background) {
    bool allSaved = true;
    for (ProxyType type : proxyTypeAllCases()) {
        const auto owned = pictureSheet(services, ProxyFormState::Mode::add(), background, &sections);
        ProxyFormView& sheet = *owned;
        sheet.appear();
        // Built from pointer and length, so the name need not end in a zero byte.
        const QString shown = QString::fromUtf8(displayName(type).data(), qsizetype(displayName(type).size()));
        const int picked = sheet.typePicker().findText(shown);
        if (picked < 0) {
            // A kind that the picker does not list counts as a failure, but the kinds after it
            // still get their pictures.
            allSaved = false;
            continue;
        }
        sheet.typePicker().setCurrentIndex(picked);
        // setCurrentIndex() does not send activated(), which Qt keeps for a choice made by the
        // user, so it is sent by hand with the same index.
        emit sheet.typePicker().activated(picked);
        typeInto(sheet.nameField(), shown.toUtf8().constData());
        typeInto(sheet.hostField(), "edge.example.net");
        // The fields are typed after the kind is picked, so nothing the change of kind puts in
        // them can replace these values.
        typeInto(sheet.portField(), type == ProxyType::ssh ? "22" : "443");
        const QString file = "sheet-proxy-add-" + kindFileName(type);
        // The save stands to the left of &&, so it runs even when an earlier picture has failed.
        // The other way round, the first failure would skip all later pictures.
        allSaved = saveSheet(sheet, folder, file + suffix) && allSaved;
        for (const auto& section : sheet.sections()) {
            // Only the first section that applies is pictured; a kind to which none applies has
            // just the picture of its top.
            if (!section->appliesTo(sheet.model().state())) continue;
            // saveSheet() has hidden the sheet, and it must be laid out again before scrollTo()
            // reads positions in it.
            sheet.show();
            scrollTo(sheet, section->widget());
            allSaved = saveSheet(sheet, folder, file + "-section" + suffix) && allSaved;
            break;
        }
    }
    return allSaved;
}

} // namespace

bool saveProxySheetScreenshots(const QDir& folder, const QString& suffix, asio::any_io_executor background) {
    PictureProxyServices services;
    ProxyServerProfile::Values values;
    values.name = "Tokyo";
    values.type = ProxyType::trojan;
    values.host = "tokyo.example.net";
    values.port = 443;
    ProxyServerProfile stored = ProxyServerProfile::insert(services.context(), values);
    stored.setPassword("correct horse");
    services.context().save();

    bool allSaved = true;
    {
        // The block ends the sheet's life before the next one is built over the same services.
        const auto owned = pictureSheet(services, ProxyFormState::Mode::add(), background);
        ProxyFormView& sheet = *owned;
        sheet.appear();
        typeInto(sheet.nameField(), "Office SOCKS5");
        typeInto(sheet.hostField(), "10.0.8.1");
        typeInto(sheet.portField(), "1080");
        allSaved = saveSheet(sheet, folder, "sheet-proxy-add" + suffix) && allSaved;
    }
    {
        const auto owned = pictureSheet(services, ProxyFormState::Mode::edit(ProxyPageEntry::server(stored)), background);
        ProxyFormView& sheet = *owned;
        sheet.appear();
        allSaved = saveSheet(sheet, folder, "sheet-proxy-edit" + suffix) && allSaved;
        // A problem shown: the required password removed.
        typeInto(sheet.passwordField(), "");
        // The same sheet again: saveSheet() shows it anew with the password field emptied.
        allSaved = saveSheet(sheet, folder, "sheet-proxy-problem" + suffix) && allSaved;
    }

    // The protocol sections, each sheet scrolled to its first section.
    PictureHostKeys hostKeys;
    // Shared by all the sheets below, and declared after the fetcher it is given, so the fetcher
    // outlives it.
    ProtocolFormSections sections(hostKeys, KeyFileChooser::openPanel(), MainActor::current().executor(), std::nullopt);
    platform::store::ModelContext& context = services.context();
    struct Picture {
        const char* file;
        ProxyServerProfile proxy;
        void (*fill)(ProxyFormState&);
    };
    // Building the array also inserts its proxies, which is why the context is saved only after
    // it.
    const Picture pictures[] = {
        {"sheet-proxy-vmess", storedProxy(context, "Osaka VMess", ProxyType::vmess, "osaka.example.net", 443),
         [](ProxyFormState& s) {
             ProxyStreamFormFields::setSecurityChoice(s.streamFields, ProxyStreamFormFields::Security::tls);
             s.streamFields.stream.transport = ProxyStreamOptions::Transport::webSocket;
             s.streamFields.stream.path = "/ray";
             s.streamFields.stream.host = "cdn.example.net";
             s.streamFields.headersText = "User-Agent: Mozilla/5.0";
             s.streamFields.earlyDataText = "2048";
         }},
        {"sheet-proxy-vless", storedProxy(context, "Berlin VLESS", ProxyType::vless, "berlin.example.net", 443),
         [](ProxyFormState& s) {
             ProxyStreamFormFields::setSecurityChoice(s.streamFields, ProxyStreamFormFields::Security::none);
             s.streamFields.stream.transport = ProxyStreamOptions::Transport::xhttp;
             s.streamFields.earlyDataText = "1e3";
         }},
        {"sheet-proxy-trojan", storedProxy(context, "Paris Trojan", ProxyType::trojan, "paris.example.net", 443),
         [](ProxyFormState& s) {
             ProxyStreamFormFields::setSecurityChoice(s.streamFields, ProxyStreamFormFields::Security::tls);
             s.streamFields.stream.transport = ProxyStreamOptions::Transport::grpc;
             s.streamFields.stream.path = "GunService";
         }},
        {"sheet-proxy-reality", storedProxy(context, "Seoul REALITY", ProxyType::vless, "seoul.example.net", 443),
         [](ProxyFormState& s) {
             s.streamFields.reality.serverName = "www.example.com";
             s.streamFields.reality.publicKey = "short";
             ProxyStreamFormFields::setSecurityChoice(s.streamFields, ProxyStreamFormFields::Security::reality);
             s.streamFields.flow = VLESSFlow::vision;
         }},
        {"sheet-proxy-ssh", storedProxy(context, "Home SSH", ProxyType::ssh, "home.example.net", 22),
         [](ProxyFormState& s) {
             s.username = "alice";
             s.sshFields.acceptsAnyHostKey = true;
             // A key held, so its summary line shows beside the pickers it must not push out.
             ProxyKeyMaterial key;
             key.kind = ProxyKeyMaterial::Kind::ed25519;
             // A pattern and not random bytes, so the key is the same at every render. The values
             // run 3, 10, 17 and so on up to 31 * 7 + 3 = 220, which still fits in a byte.
             for (int i = 0; i < 32; ++i) key.privateKey.push_back(static_cast<std::uint8_t>(i * 7 + 3));
             s.sshFields.privateKey = key;
         }},
    };
    context.save();
    for (const Picture& picture : pictures) {
        const auto owned = pictureSheet(services, ProxyFormState::Mode::edit(ProxyPageEntry::server(picture.proxy)), background, &sections);
        ProxyFormView& sheet = *owned;
        sheet.appear();
        picture.fill(sheet.model().state());
        emit sheet.model().state().changed();
        // Shown before scrolling, as the section's place is known only after layout.
        sheet.show();
        // The first section after the credentials that the kind shows.
        for (const auto& section : sheet.sections()) {
            if (!section->appliesTo(sheet.model().state())) continue;
            scrollTo(sheet, section->widget());
            break;
        }
        allSaved = saveSheet(sheet, folder, QString::fromUtf8(picture.file) + suffix) && allSaved;
    }
    // The remaining kinds go through saveProtocolSheet(), which stores the proxy itself. Each call
    // stands before && and so is made whatever came earlier.
    allSaved = saveProtocolSheet(services, sections, ProxyType::shadowsocks, "Osaka", [](ProxyFormState& s) {
        s.simpleObfsFields.isOn = true;
        s.simpleObfsFields.host = "cloudfront.net";
        s.simpleObfsFields.uri = "/";
    }, folder, "sheet-proxy-shadowsocks-obfs" + suffix, background) && allSaved;
    allSaved = saveProtocolSheet(services, sections, ProxyType::h2Connect, "Paris", [](ProxyFormState& s) {
        s.http2MaxStreams = "8";
        s.http2Headers = "X-Token: 3f2a\nX-Client: desk";
    }, folder, "sheet-proxy-http2" + suffix, background) && allSaved;
    allSaved = saveProtocolSheet(services, sections, ProxyType::hysteria2, "Seoul", [](ProxyFormState& s) {
        // One port and a range in the same field.
        s.hysteria2Fields.fields.ports = "443,20000-20100";
        s.hysteria2Fields.fields.hopInterval = "30";
        s.hysteria2Fields.fields.obfuscation = Hysteria2Obfuscation::Kind::gecko;
        s.hysteria2Fields.fields.obfuscationPassword = "cover-pass";
        s.hysteria2Fields.downloadText = "12.5";
    }, folder, "sheet-proxy-hysteria2" + suffix, background) && allSaved;
    allSaved = saveProtocolSheet(services, sections, ProxyType::tuic, "Taipei", [](ProxyFormState& s) {
        s.tuicFields.ports = "20000-20100";
        s.tuicFields.hopInterval = "3";
    }, folder, "sheet-proxy-tuic" + suffix, background) && allSaved;
    allSaved = saveProtocolSheet(services, sections, ProxyType::masque, "Oslo", [](ProxyFormState& s) {
        s.masqueFields.ports = "443";
    }, folder, "sheet-proxy-masque" + suffix, background) && allSaved;
    allSaved = saveProtocolSheet(services, sections, ProxyType::anytls, "Lima", [](ProxyFormState& s) {
        s.anytlsClient = "app/1.0";
    }, folder, "sheet-proxy-anytls" + suffix, background) && allSaved;
    // Called before `allSaved` is looked at, so the add sheets are made even after a failure
    // above.
    return saveAddSheetsOfEveryKind(services, sections, folder, suffix, background) && allSaved;
}

} // namespace muvelo

#pragma once

// The SSH section of the proxy sheet: the private key the client logs in with, the server's host keys
// (typed, pasted, or fetched from the server and trusted) and "Don't Verify Host Key" with the note
// that explains it. The fields live in the sheet's state; the section keeps only its fetch: whether
// one runs, why the last one failed, and the key waiting in the trust sheet.

#ifndef Q_MOC_RUN
#include "app/proxies/KeyMaterialField.h"
#include "app/proxies/ProxyFormSection.h"
#include "app/proxies/hostkeys/SSHHostKeyFetch.h"
#include "app/testing/LatencyFailure.h"
#include "platform/runtime/Task.h"
#endif

#include <QPointer>

#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QPushButton;

namespace muvelo {

class FormTextField;
class ProxyFormNote;
class SSHHostKeyConfirmation;

class SSHFormSection final : public ProxyFormSection {
public:
    // `fetcher` dials the server for its key; `files` and `background` serve the private-key row.
    // `sshFolder`: where the row's file panel starts (the user's ~/.ssh).
    SSHFormSection(ProxyFormState& state, SSHHostKeyFetcher& fetcher, KeyFileChooser& files, asio::any_io_executor background,
                   std::optional<std::string> sshFolder);
    ~SSHFormSection() override;

    bool appliesTo(const ProxyFormState& state) const override;
    QWidget* widget() override;
    void show(const ProxyFormState& state, const std::optional<ProxyDraft::Problem>& problem) override;

    // The endpoint the sheet's address rows describe: none while the host is blank or the port is
    // outside 1 to 65535.
    static std::optional<ProxyTransportEndpoint> server(const ProxyFormState& state);
    void applyKeyChange(const KeyMaterialField::Change& change);
    // The Fetch Host Key button: nothing while no server is set or a fetch runs.
    void fetchHostKey();

    bool isFetching() const noexcept { return fetching_; }
    const std::optional<LatencyFailure>& fetchFailure() const noexcept { return fetchFailure_; }
    // The trust sheet on screen, if any.
    SSHHostKeyConfirmation* trustSheet() const noexcept { return trustSheet_; }
    KeyMaterialField& privateKeyField() noexcept { return *privateKey_; }
    FormTextField& hostKeysField() noexcept { return *hostKeys_; }
    QPushButton& fetchButton() noexcept { return *fetch_; }
    QCheckBox& dontVerifySwitch() noexcept { return *dontVerify_; }
    ProxyFormNote& statusLine() noexcept { return *status_; }
    ProxyFormNote& switchNote() noexcept { return *switchNote_; }
    // How often the section asked to bring the switch note into sight.
    int switchNoteRequests() const noexcept { return switchNoteRequests_; }

private:
    void fetched(SSHPublicKey key);
    void failed(const std::exception_ptr& error);
    void presentTrust(const FetchedHostKey& key);
    void revealSwitchNote();
    void changed();

    ProxyFormState& state_;
    SSHHostKeyFetcher& fetcher_;
    QWidget* card_ = nullptr;
    QLabel* header_ = nullptr;
    KeyMaterialField* privateKey_ = nullptr;
    QLabel* hostKeysTitle_ = nullptr;
    QLabel* progress_ = nullptr;
    QPushButton* fetch_ = nullptr;
    FormTextField* hostKeys_ = nullptr;
    ProxyFormNote* status_ = nullptr;
    QCheckBox* dontVerify_ = nullptr;
    ProxyFormNote* switchNote_ = nullptr;
    QPointer<SSHHostKeyConfirmation> trustSheet_;
    bool fetching_ = false;
    std::optional<LatencyFailure> fetchFailure_;
    std::optional<FetchedHostKey> fetchedKey_;
    std::optional<platform::runtime::Task<void>> fetchTask_;
    // Whether this section still exists when a fetch ends.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    int switchNoteRequests_ = 0;
    bool showing_ = false;
};

} // namespace muvelo

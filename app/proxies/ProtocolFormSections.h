#pragma once

// The protocol sections the proxy sheet shows between the credentials and the TLS options, in the order
// the sheet lays them out. Each decides itself whether it applies to the state.

#ifndef Q_MOC_RUN
#include "app/proxies/KeyMaterialField.h"
#include "app/proxies/ProxyFormSection.h"
#include "app/proxies/hostkeys/SSHHostKeyFetch.h"
#endif

#include <optional>
#include <string>

namespace muvelo {

class ProtocolFormSections final : public ProxyFormSections {
public:
    // All three outlive every sheet made with these sections.
    ProtocolFormSections(SSHHostKeyFetcher& fetcher, KeyFileChooser& files, asio::any_io_executor background,
                         std::optional<std::string> sshFolder = userSSHFolder())
        : fetcher_(fetcher), files_(files), background_(std::move(background)), sshFolder_(std::move(sshFolder)) {}

    std::vector<std::unique_ptr<ProxyFormSection>> make(ProxyFormState& state) override;

    // The ".ssh" folder of the user's home folder.
    static std::optional<std::string> userSSHFolder();

private:
    SSHHostKeyFetcher& fetcher_;
    KeyFileChooser& files_;
    asio::any_io_executor background_;
    std::optional<std::string> sshFolder_;
};

} // namespace muvelo

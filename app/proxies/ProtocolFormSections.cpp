#include "app/proxies/ProtocolFormSections.h"

#include "app/proxies/CompanionFormSections.h"
#include "app/proxies/HTTP2FormSection.h"
#include "app/proxies/QUICFormSections.h"
#include "app/proxies/SSHFormSection.h"
#include "app/proxies/StreamFormSection.h"

#include <QDir>

namespace muvelo {

std::vector<std::unique_ptr<ProxyFormSection>> ProtocolFormSections::make(ProxyFormState& state) {
    std::vector<std::unique_ptr<ProxyFormSection>> sections;
    // The stream transport and REALITY come first, the SSH section after AnyTLS.
    sections.push_back(std::make_unique<ProxyStreamFormSection>(state));
    sections.push_back(std::make_unique<RealityFormSection>(state));
    sections.push_back(std::make_unique<Hysteria2FormSection>(state));
    sections.push_back(std::make_unique<TUICFormSection>(state));
    sections.push_back(std::make_unique<MASQUEFormSection>(state));
    sections.push_back(std::make_unique<AnyTLSFormSection>(state));
    sections.push_back(std::make_unique<SSHFormSection>(state, fetcher_, files_, background_, sshFolder_));
    sections.push_back(std::make_unique<HTTP2FormSection>(state));
    sections.push_back(std::make_unique<ShadowTLSFormSection>(state));
    sections.push_back(std::make_unique<SimpleObfsFormSection>(state));
    return sections;
}
std::optional<std::string> ProtocolFormSections::userSSHFolder() {
    const QString home = QDir::homePath();
    if (home.isEmpty()) return std::nullopt;
    return QDir(home).filePath(QStringLiteral(".ssh")).toStdString();
}

} // namespace muvelo

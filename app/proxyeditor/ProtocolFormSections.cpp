#include "app/proxyeditor/ProtocolFormSections.h"

#include "app/proxyeditor/SSHFormSection.h"
#include "app/proxyeditor/StreamFormSection.h"

#include <QDir>

namespace muvelo {

std::vector<std::unique_ptr<ProxyFormSection>> ProtocolFormSections::make(ProxyFormState& state) {
    std::vector<std::unique_ptr<ProxyFormSection>> sections;
    sections.push_back(std::make_unique<ProxyStreamFormSection>(state));
    sections.push_back(std::make_unique<RealityFormSection>(state));
    sections.push_back(std::make_unique<SSHFormSection>(state, fetcher_, files_, background_, sshFolder_));
    return sections;
}

std::optional<std::string> ProtocolFormSections::userSSHFolder() {
    const QString home = QDir::homePath();
    if (home.isEmpty()) return std::nullopt;
    return QDir(home).filePath(QStringLiteral(".ssh")).toStdString();
}

} // namespace muvelo

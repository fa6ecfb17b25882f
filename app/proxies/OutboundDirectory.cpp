#include "app/proxies/OutboundDirectory.h"

namespace muvelo {

OutboundDirectorySource& OutboundDirectorySource::shared() {
    static OutboundDirectorySource* source = new OutboundDirectorySource();
    return *source;
}

void OutboundDirectorySource::setDirectory(OutboundDirectory directory) {
    directory_ = std::move(directory);
    emit directoryChanged();
}

} // namespace muvelo

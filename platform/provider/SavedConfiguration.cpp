#include "platform/provider/SavedConfiguration.h"

#include "platform/foundation/BoundedJSON.h"
#include "platform/provider/ConfigurationJSON.h"
#include "platform/system/FileWrite.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace muvelo::platform::provider {

namespace {

ProviderError readWriteFailed(const std::string& what, int error) {
    return ProviderError(errorDomain::vpn, static_cast<std::int64_t>(VPNErrorCode::configurationReadWriteFailed),
                         what + ": " + std::strerror(error));
}

constexpr std::size_t maximumFileSize = 64u << 20;

ProviderError damaged(const std::string& path, const std::string& why) {
    return ProviderError(errorDomain::vpn, static_cast<std::int64_t>(VPNErrorCode::configurationReadWriteFailed),
                         "The saved configurations in " + path + " are damaged: " + why +
                             "; move the file away to start without them");
}

} // namespace

ConfigurationFile::ConfigurationFile(std::string path, mode_t folderMode) : path_(std::move(path)), folderMode_(folderMode) {}

SavedConfigurations ConfigurationFile::load() const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        throw readWriteFailed("The saved configurations in " + path_ + " cannot be read", errno);
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            // Far more than any saved configuration; a file that big is not ours.
            if (text.size() > maximumFileSize) {
                ::close(fd);
                throw damaged(path_, "larger than " + std::to_string(maximumFileSize) + " bytes");
            }
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int error = errno;
            ::close(fd);
            throw readWriteFailed("The saved configurations in " + path_ + " cannot be read", error);
        }
    }
    ::close(fd);
    JSONParseFailure failure;
    auto json = parseBoundedJSON(text, &failure);
    if (!json) throw damaged(path_, failure.description());
    if (!json->is_object()) throw damaged(path_, "not a JSON object");
    return wire::configurationsFromJSON(*json);
}

void ConfigurationFile::save(const SavedConfigurations& configurations) const {
    const std::string text = wire::toJSON(configurations).dump(2) + "\n";
    if (const int error = system::writeFileAtomically(path_, text, 0600, folderMode_); error != 0) {
        throw readWriteFailed("The saved configurations cannot be written", error);
    }
}

} // namespace muvelo::platform::provider

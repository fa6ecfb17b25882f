#include "shared/model/ProxyCodecEnvironment.h"

#include "platform/crypto/SecureRandom.h"

namespace muvelo {

ProxyCodecEnvironment ProxyCodecEnvironment::system() {
    return ProxyCodecEnvironment{
        [](int64_t count) -> Bytes {
            if (count <= 0) return {};
            return platform::crypto::SecureRandom::bytes(static_cast<std::size_t>(count));
        },
        [] { return Date::now(); },
    };
}

} // namespace muvelo

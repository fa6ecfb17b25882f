#include "platform/provider/PlistValue.h"

#include "platform/provider/Secure.h"

namespace muvelo::platform::provider {

void PlistValue::wipe() noexcept {
    std::visit(
        [](auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
                wire::secureZero(v);
            } else if constexpr (std::is_same_v<T, Array>) {
                for (auto& item : v) item.wipe();
            } else if constexpr (std::is_same_v<T, Dictionary>) {
                provider::wipe(v);
            }
        },
        value_);
}

void wipe(PlistDictionary& dictionary) noexcept {
    for (auto& [key, value] : dictionary) {
        value.wipe();
    }
    // The keys name secrets at most; their nodes are freed here.
    dictionary.clear();
}

} // namespace muvelo::platform::provider

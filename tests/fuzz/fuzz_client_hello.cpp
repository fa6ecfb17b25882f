// Feeds arbitrary bytes to the ClientHello server-name reader. Besides staying in bounds (checked
// by AddressSanitizer), a name it returns must be bytes of the input, and the body reader must
// accept any offset.
#include "shared/runtime/ClientHelloServerName.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> buffer(data, size);
    if (const auto name = muvelo::sniServerNameFromClientHello(buffer)) {
        const std::string_view input(reinterpret_cast<const char*>(data), size);
        if (input.find(*name) == std::string_view::npos) {
            std::abort();
        }
    }
    // The body reader is public: any offset, even past the end, must be safe.
    const std::size_t offset = size == 0 ? 0 : data[0];
    (void)muvelo::sniServerNameFromExtensions(buffer, offset);
    (void)muvelo::sniServerNameFromExtensions(buffer, size);
    return 0;
}

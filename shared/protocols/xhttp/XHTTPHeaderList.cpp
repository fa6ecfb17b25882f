#include "shared/protocols/xhttp/XHTTPHeaderList.h"

#include "shared/options/OptionText.h"

namespace muvelo {

bool xhttpConnectionSpecificField(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
           name == "upgrade" || name == "host";
}

std::string xhttpLowercased(std::string_view name) { return optiontext::asciiLowercased(name); }

int64_t xhttpStatusOf(const std::string* status) {
    if (!status) return 0;
    return optiontext::parseDecimal(*status).value_or(0);
}

} // namespace muvelo

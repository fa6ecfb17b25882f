#include "shared/protocols/xhttp/XHTTPError.h"

namespace muvelo {

XHTTPError::XHTTPError(Case errorCase, int64_t code, std::string text, const std::string& description)
    : Error("XHTTP: " + description), case_(errorCase), code_(code), text_(std::move(text)) {}

XHTTPError XHTTPError::status(int64_t code, std::string request) {
    const std::string description = "the server answered the " + request + " with " + std::to_string(code);
    return XHTTPError(Case::status, code, std::move(request), description);
}

XHTTPError XHTTPError::settings(std::string text) {
    const std::string description = "the XHTTP settings are not ones Muvelo reads (" + text + ")";
    return XHTTPError(Case::settings, 0, std::move(text), description);
}

XHTTPError XHTTPError::connectionClosed(std::string text) {
    const std::string description = "the connection to the server ended (" + text + ")";
    return XHTTPError(Case::connectionClosed, 0, std::move(text), description);
}

} // namespace muvelo

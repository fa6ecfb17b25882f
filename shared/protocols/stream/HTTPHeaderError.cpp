#include "shared/protocols/stream/HTTPHeaderError.h"

namespace muvelo {

HTTPHeaderError::HTTPHeaderError(Case errorCase, std::string description, int64_t status, std::string text)
    : Error("HTTP header: " + description), case_(errorCase), status_(status), text_(std::move(text)) {}

HTTPHeaderError HTTPHeaderError::refused(int64_t status, std::string reason) {
    return HTTPHeaderError(Case::refused,
                           "the server refused the HTTP header's request: HTTP " + std::to_string(status) + " " + reason,
                           status, reason);
}

HTTPHeaderError HTTPHeaderError::malformedResponse(std::string detail) {
    return HTTPHeaderError(Case::malformedResponse, "the server's response head did not read: " + detail, 0, detail);
}

} // namespace muvelo

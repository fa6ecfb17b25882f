#include "shared/ipc/ReadableErrorText.h"

namespace muvelo {

std::string readableErrorText(const std::exception& error) {
    const char* text = error.what();
    if (text && *text) return text;
    return "unknown error";
}

std::string readableErrorText(const std::exception_ptr& error) {
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return readableErrorText(e);
    } catch (...) {
        return "unknown error";
    }
}

} // namespace muvelo

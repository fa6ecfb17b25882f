#pragma once

// The text the data-plane heartbeat and its recovery log and record for a caught error.

#include <exception>
#include <string>

namespace muvelo::detail {

inline std::string dataPlaneErrorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace muvelo::detail

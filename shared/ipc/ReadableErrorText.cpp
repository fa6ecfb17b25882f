/*
 * Picks the wording by the run-time type of the exception. A network form found by
 * nwErrorFromError wins over what(), and a provider error's domain and code serve when what()
 * gives nothing. An exception_ptr is rethrown to reach the object inside, which then takes the
 * same path.
 */
#include "shared/ipc/ReadableErrorText.h"

#include "platform/provider/ProviderError.h"

#include <system_error>

namespace muvelo {

std::optional<platform::net::NWError> nwErrorFromError(const std::exception& error) {
    if (const auto* network = dynamic_cast<const platform::net::NWErrorException*>(&error)) return network->error;
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const std::error_category& category = system->code().category();
        // Only these two categories are taken as POSIX numbers; a code of another one, such as
        // std::future_category, falls through and keeps its what() text.
        if (category == std::generic_category() || category == std::system_category())
            return platform::net::NWError::posix(system->code().value());
    }
    if (const auto* provider = dynamic_cast<const platform::provider::ProviderError*>(&error))
        if (provider->domain() == platform::provider::errorDomain::posix)
            return platform::net::NWError::posix(static_cast<int32_t>(provider->code()));
    return std::nullopt;
}

std::string readableErrorText(const std::exception& error) {
    if (auto network = nwErrorFromError(error)) return network->readableText();
    const char* text = error.what();
    if (text && *text) return text;
    if (const auto* provider = dynamic_cast<const platform::provider::ProviderError*>(&error))
        return provider->domain() + " error " + std::to_string(provider->code());
    return "unknown error";
}

std::string readableErrorText(const std::exception_ptr& error) {
    // std::rethrow_exception needs a non-null pointer, so the empty one is answered before the
    // try.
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

/*
 * Carries the kill switch's load, save and remove to the filter manager, turning its completion
 * callbacks into awaitables and its errors into exceptions. The manager's fields are the state
 * these calls share: load has them filled and reads them, save writes them and then has the
 * manager store them. Settings cross between the vendor dictionary and the property-list form on
 * the way. A save refused for lack of permission becomes an error of the kill switch's own, which
 * also tells whether a local proxy is running.
 */
#include "app/killswitch/HostFilterSystem.h"

#include "app/shell/FirstResult.h"
#include "platform/provider/FilterManager.h"
#include "platform/provider/ProviderError.h"
#include "platform/provider/SystemHostUnit.h"
#include "platform/runtime/Executor.h"
#include "shared/runtime/ResumeGate.h"

#include <exception>
#include <type_traits>

namespace muvelo {

namespace {

using platform::provider::FilterManager;
using platform::provider::ProviderError;

// Awaits one of the manager's calls: returns, or throws the manager's error.
template <class Call>
asio::awaitable<void> filterManagerCompletion(Call call) {
    // The call is captured by reference; it lives in this coroutine's frame, which lasts until the
    // await below has ended.
    auto begin = [&call](GatedContinuation<void> continuation) {
        call([continuation](std::optional<ProviderError> error) {
            if (error) continuation.resume(std::make_exception_ptr(*error));
            else continuation.resume();
        });
    };
    co_await withGatedThrowingContinuation<void>(begin);
}

} // namespace

platform::provider::PlistDictionary HostFilterSystem::plistOf(const VendorConfiguration& dictionary) {
    platform::provider::PlistDictionary plist;
    for (const auto& [key, value] : dictionary) {
        // The generic visitor hands each alternative to PlistValue under its own type, so a new
        // alternative needs a matching constructor there, and a branch in vendorOf to be read
        // back.
        std::visit([&plist, &key](const auto& v) { plist[key] = platform::provider::PlistValue(v); }, value);
    }
    return plist;
}

VendorConfiguration HostFilterSystem::vendorOf(const platform::provider::PlistDictionary& plist) {
    VendorConfiguration dictionary;
    // A value of another kind than the five asked for is dropped without an error: its key is then
    // absent from the result.
    for (const auto& [key, value] : plist) {
        if (const bool* b = value.asBool()) dictionary[key] = *b;
        else if (const std::int64_t* i = value.asInteger()) dictionary[key] = *i;
        else if (const double* d = value.asDouble()) dictionary[key] = *d;
        else if (const std::string* s = value.asString()) dictionary[key] = *s;
        else if (const Bytes* data = value.asData()) dictionary[key] = *data;
    }
    return dictionary;
}

bool HostFilterSystem::heldByBootFilter() { return platform::provider::bootFilterHoldsThisUser(); }

asio::awaitable<KillSwitchFilterRecord> HostFilterSystem::load() {
    // The lambdas below copy this pointer, so the work on the background thread does not reach
    // through this object.
    FilterManager* manager = manager_;
    // A read that finds the MuveloCore this app started gone brings it back, and that start waits for
    // the new host to answer: the request leaves from a background thread, not the window's. The
    // manager's fields are still written on the main thread, where its completion runs.
    auto loading = [manager](FilterManager::Completion done) {
        // The lambda is mutable because it moves the completion out of its own capture; it can
        // therefore run only once.
        platform::runtime::Executor::background().async(
            [manager, done = std::move(done)]() mutable { manager->loadFromPreferences(std::move(done)); });
    };
    co_await filterManagerCompletion(loading);
    // Without a provider configuration nothing is installed, whatever the enabled flag says.
    if (!manager->providerConfiguration) co_return KillSwitchFilterRecord::notInstalled;
    const auto& configuration = *manager->providerConfiguration;
    std::optional<VendorConfiguration> vendor;
    // A provider configuration without a vendor dictionary still counts as installed, enabled or
    // disabled by its flag; the record's vendor part is then made from an absent dictionary.
    if (configuration.vendorConfiguration) vendor = vendorOf(*configuration.vendorConfiguration);
    co_return KillSwitchFilterRecord{manager->isEnabled ? KillSwitchFilterState::enabled : KillSwitchFilterState::disabled,
                                     KillSwitchVendorConfiguration::fromVendorConfiguration(vendor)};
}

asio::awaitable<void> HostFilterSystem::save(KillSwitchFilterSave save) {
    // Encoded first: a routing that cannot be written hands the host nothing.
    const VendorConfiguration dictionary = save.vendor.vendorConfiguration();
    FilterManager* manager = manager_;
    // When nothing is installed yet, a default configuration is the starting point, so a first
    // save takes the same path as a later one.
    platform::provider::FilterProviderConfiguration configuration = manager->providerConfiguration.value_or(
        platform::provider::FilterProviderConfiguration{});
    configuration.filterSockets = true;
    configuration.filterPackets = false;
    configuration.filterDataProviderBundleIdentifier = extensionBundleIdentifier;
    configuration.vendorConfiguration = plistOf(dictionary);
    // The fields must be set before the save below, which is passed nothing but a completion and
    // takes the settings from the manager.
    manager->providerConfiguration = std::move(configuration);
    manager->localizedDescription = description;
    manager->isEnabled = save.isEnabled;
    // A coroutine cannot await inside a catch handler. The handler therefore only notes what went
    // wrong, and the question about the local proxy and the throw follow after it.
    std::exception_ptr failure;
    std::optional<std::string> refusedWith;
    try {
        auto saving = [manager](FilterManager::Completion done) { manager->saveToPreferences(std::move(done)); };
        co_await filterManagerCompletion(saving);
    } catch (const ProviderError& error) {
        using platform::provider::FilterErrorCode;
        // Only the denied permission is translated. Another ProviderError is kept and thrown again
        // unchanged at the end, and an exception of another type passes this handler by.
        if (error.is(platform::provider::errorDomain::filter, static_cast<std::int64_t>(FilterErrorCode::configurationPermissionDenied)))
            refusedWith = error.description();
        else failure = std::current_exception();
    }
    if (refusedWith) {
        const bool localProxy = co_await runsLocalProxy();
        // An empty description is passed on as no text at all, so the error does not carry a blank
        // reason.
        KillSwitchRefusal refusal{refusedWith->empty() ? std::nullopt : refusedWith, localProxy};
        throw KillSwitchFilterSystemError(KillSwitchFilterSystemError::Case::permissionDenied, std::move(refusal));
    }
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<bool> HostFilterSystem::runsLocalProxy() const {
    // Without a callback there is nobody to ask, and the refusal is told as if no local proxy ran.
    if (!localProxy_) co_return false;
    // The question keeps its own copy of the callback instead of a pointer to this object.
    const LocalProxyAddresses ask = localProxy_;
    auto asking = [ask]() -> asio::awaitable<std::vector<std::string>> {
        auto begin = [&ask](GatedContinuation<std::vector<std::string>> continuation) {
            ask([continuation](std::vector<std::string> addresses) { continuation.resume(std::move(addresses)); });
        };
        co_return co_await withGatedThrowingContinuation<std::vector<std::string>>(begin);
    };
    try {
        const std::vector<std::string> addresses =
            co_await firstResult<std::vector<std::string>>(platform::runtime::Seconds(localProxyAskLimit), asking);
        co_return !addresses.empty();
    } catch (...) {
        // Not known: the refusal is told without the local proxy's part.
        co_return false;
    }
}

asio::awaitable<void> HostFilterSystem::remove() {
    FilterManager* manager = manager_;
    auto removing = [manager](FilterManager::Completion done) { manager->removeFromPreferences(std::move(done)); };
    // A failure reaches the caller as the manager's own ProviderError, a denied permission
    // included, unlike in save.
    co_await filterManagerCompletion(removing);
}

} // namespace muvelo

#include "platform/provider/ProviderError.h"
#include "shared/ipc/ReadableErrorText.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace muvelo {
namespace {

using platform::net::NWError;
using platform::net::NWErrorException;

TEST(ReadableErrorText, OneLinePerKindOfError) {
    EXPECT_EQ(readableErrorText(NWErrorException(NWError::posix(ECONNREFUSED))), "connection refused");
    EXPECT_EQ(readableErrorText(std::system_error(ETIMEDOUT, std::generic_category())), "connection timed out");
    EXPECT_EQ(readableErrorText(NWErrorException(NWError::dns(platform::net::dnscode::noSuchRecord))),
              "the proxy host could not be resolved");
    EXPECT_EQ(readableErrorText(NWErrorException(NWError::tls(-9808))),
              "TLS error -9808 (the server's certificate did not pass verification)");
    EXPECT_EQ(readableErrorText(platform::provider::ProviderError(platform::provider::errorDomain::posix, ECONNRESET, "x")),
              "connection reset by peer");
    EXPECT_EQ(readableErrorText(Error("the server said no")), "the server said no");
    EXPECT_EQ(readableErrorText(platform::provider::ProviderError("com.ravik.Muvelo", -4, "")), "com.ravik.Muvelo error -4");
    EXPECT_EQ(readableErrorText(std::exception_ptr{}), "unknown error");
    EXPECT_EQ(readableErrorText(std::make_exception_ptr(42)), "unknown error");
    EXPECT_EQ(nwErrorFromError(std::system_error(ENETUNREACH, std::system_category())), NWError::posix(ENETUNREACH));
    EXPECT_FALSE(nwErrorFromError(Error("plain")));
}

} // namespace
} // namespace muvelo

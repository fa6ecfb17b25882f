#include "shared/protocols/ssh/SSHConnection.h"
#include "shared/protocols/ssh/SSHError.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace muvelo {
namespace {

TEST(SSHError, TextsAndWhetherTheCredentialsWereRefused) {
    struct Case {
        SSHError error;
        const char* plain;
        bool refusal;
    };
    const Case cases[] = {
        {SSHError::authenticationRejected({}), "the server refused the credentials (it still lists no method)", true},
        {SSHError::authenticationRejected({"publickey", "password"}),
         "the server refused the credentials (it still lists publickey, password)", true},
        {SSHError::noAuthenticationMethod({"publickey"}), "the server takes none of the given credentials (it lists publickey)",
         true},
        {SSHError::noAuthenticationMethod({}), "the server takes none of the given credentials (it lists )", true},
        {SSHError::connectionClosed("closed by Muvelo"), "the connection to the server ended (closed by Muvelo)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.plainText(), c.plain);
        EXPECT_EQ(std::string(c.error.what()), std::string("SSH: ") + c.plain);
        EXPECT_EQ(c.error.isCredentialRefusal(), c.refusal) << c.plain;
        EXPECT_EQ(SSHConnection::isCredentialRefusal(std::make_exception_ptr(c.error)), c.refusal) << c.plain;
    }
    EXPECT_FALSE(SSHConnection::isCredentialRefusal(std::make_exception_ptr(std::runtime_error("refused"))));
    EXPECT_FALSE(SSHConnection::isCredentialRefusal(nullptr));
}

TEST(SSHError, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(SSHError::authenticationRejected({"a"}), SSHError::authenticationRejected({"a"}));
    EXPECT_FALSE(SSHError::authenticationRejected({"a"}) == SSHError::authenticationRejected({"b"}));
    EXPECT_FALSE(SSHError::authenticationRejected({"a"}) == SSHError::noAuthenticationMethod({"a"}));
    try {
        std::rethrow_exception(SSHConnection::closedError("the server closed each new connection"));
    } catch (const SSHError& e) {
        EXPECT_EQ(e, SSHError::connectionClosed("the server closed each new connection"));
    }
}

} // namespace
} // namespace muvelo

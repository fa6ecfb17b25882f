#pragma once

// The failures of the SSH client that reach beyond it. Least version: the cases its connection pool acts
// on (a refusal of the credentials, a closed connection); the client's own cases come with the client.

#include "platform/foundation/Error.h"

#include <string>
#include <variant>
#include <vector>

namespace muvelo {

class SSHError : public Error {
public:
    struct AuthenticationRejected {
        std::vector<std::string> remainingMethods;
        friend bool operator==(const AuthenticationRejected&, const AuthenticationRejected&) = default;
    };
    struct NoAuthenticationMethod {
        std::vector<std::string> serverOffers;
        friend bool operator==(const NoAuthenticationMethod&, const NoAuthenticationMethod&) = default;
    };
    struct ConnectionClosed {
        std::string text;
        friend bool operator==(const ConnectionClosed&, const ConnectionClosed&) = default;
    };
    using Value = std::variant<AuthenticationRejected, NoAuthenticationMethod, ConnectionClosed>;

    static SSHError authenticationRejected(std::vector<std::string> remainingMethods);
    static SSHError noAuthenticationMethod(std::vector<std::string> serverOffers);
    static SSHError connectionClosed(std::string text);

    const Value& value() const { return value_; }
    // The text without the "SSH: " that what() begins with.
    std::string plainText() const;
    // The server refused the credentials: new connections with them would be refused too.
    bool isCredentialRefusal() const;

    friend bool operator==(const SSHError& a, const SSHError& b) { return a.value_ == b.value_; }

private:
    explicit SSHError(Value value);
    Value value_;
};

} // namespace muvelo

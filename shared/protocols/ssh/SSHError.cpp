#include "shared/protocols/ssh/SSHError.h"

#include <utility>

namespace muvelo {

namespace {

std::string sshErrorJoined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

struct SSHErrorText {
    std::string operator()(const SSHError::AuthenticationRejected& e) const {
        return "the server refused the credentials (it still lists " +
               (e.remainingMethods.empty() ? std::string("no method") : sshErrorJoined(e.remainingMethods)) + ")";
    }
    std::string operator()(const SSHError::NoAuthenticationMethod& e) const {
        return "the server takes none of the given credentials (it lists " + sshErrorJoined(e.serverOffers) + ")";
    }
    std::string operator()(const SSHError::ConnectionClosed& e) const {
        return "the connection to the server ended (" + e.text + ")";
    }
};

} // namespace

SSHError::SSHError(Value value) : Error("SSH: " + std::visit(SSHErrorText{}, value)), value_(std::move(value)) {}

SSHError SSHError::authenticationRejected(std::vector<std::string> remainingMethods) {
    return SSHError(AuthenticationRejected{std::move(remainingMethods)});
}

SSHError SSHError::noAuthenticationMethod(std::vector<std::string> serverOffers) {
    return SSHError(NoAuthenticationMethod{std::move(serverOffers)});
}

SSHError SSHError::connectionClosed(std::string text) { return SSHError(ConnectionClosed{std::move(text)}); }

std::string SSHError::plainText() const { return std::visit(SSHErrorText{}, value_); }

bool SSHError::isCredentialRefusal() const {
    return std::holds_alternative<AuthenticationRejected>(value_) || std::holds_alternative<NoAuthenticationMethod>(value_);
}

} // namespace muvelo

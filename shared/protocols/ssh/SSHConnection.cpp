#include "shared/protocols/ssh/SSHConnection.h"

#include "shared/protocols/ssh/SSHError.h"

namespace muvelo {

bool SSHConnection::isCredentialRefusal(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const SSHError& e) {
        return e.isCredentialRefusal();
    } catch (...) {
        return false;
    }
}

std::exception_ptr SSHConnection::closedError(std::string text) {
    return std::make_exception_ptr(SSHError::connectionClosed(std::move(text)));
}

} // namespace muvelo

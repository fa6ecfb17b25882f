#pragma once

// Header-only, for tests and benchmarks (no test framework): a test server's side of one client
// connection under its protection (TLS 1.3, REALITY, VLESS encryption), as the application behind the
// protection sees it. A read gives at most one record's plaintext, so that the application may stop the
// protection between two records, as Vision's direct copy does: from then on reads give the client's
// raw bytes that follow, and raw writes pass unprotected.

#include "platform/foundation/Bytes.h"

#include <sys/socket.h>

#include <optional>

namespace muvelo::testsupport {

// Every byte to the socket; false once it takes no more.
inline bool sendWhole(int fd, const Bytes& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

class ServerStream {
public:
    virtual ~ServerStream() = default;
    // The client's socket, to wait on.
    virtual int socket() const = 0;
    // A read would give bytes without waiting for the socket.
    virtual bool hasBuffered() = 0;
    // Waits for the next plaintext (one record's), or for raw bytes once reading raw; none at the end or
    // when the client's bytes do not check out.
    virtual std::optional<Bytes> read() = 0;
    virtual bool write(const Bytes& bytes) = 0;
    // What the client sends after the record last read is no longer protected.
    virtual void readRaw() = 0;
    virtual bool writeRaw(const Bytes& bytes) = 0;
};

} // namespace muvelo::testsupport

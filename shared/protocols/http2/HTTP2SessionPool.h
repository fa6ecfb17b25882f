#pragma once

// The process-wide pool of HTTP/2 sessions to proxy servers. Least version: sessions are opened by the
// HTTP/2 client, which is not built yet, so the pool never holds one; its network-change and stop steps
// already run and write their lines.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace muvelo {

class HTTP2SessionPool {
public:
    explicit HTTP2SessionPool(std::function<void(std::string)> log);
    // Made on first use, never freed; writes its lines at info level in "proxy".
    static HTTP2SessionPool& shared();

    // No session takes a new stream any more: idle ones close, the others finish their streams.
    void letGoOnNetworkChange();
    // Every session is closed at once, whatever it carries, and the pool forgets it.
    void closeAll();

private:
    std::mutex lock_;
    const std::function<void(std::string)> log_;
    std::size_t released_ = 0;  // sessions that take no new stream and still carry one
};

} // namespace muvelo

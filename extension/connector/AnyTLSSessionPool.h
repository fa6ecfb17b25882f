#pragma once

// The process-wide pool of AnyTLS sessions. Least version: sessions are opened by the AnyTLS client,
// which is not built yet, so the pool tracks none; its network-change and stop steps already run, advance
// its generation and write their lines.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace muvelo {

class AnyTLSSessionPool {
public:
    explicit AnyTLSSessionPool(std::function<void(std::string)> log);
    // The installed extension graph's; with none installed, one made on first use and never freed.
    static AnyTLSSessionPool& shared();
    // The live pool's log: its lines at info level in "proxy".
    static std::function<void(std::string)> proxyLog();

    // Idle sessions close; busy ones never return to idle; the generation advances.
    void letGoOnNetworkChange();
    // Every session is closed and the pool forgets it.
    void closeAll();
    std::int64_t generation();

private:
    std::mutex lock_;
    const std::function<void(std::string)> log_;
    std::size_t sessions_ = 0;  // every session the pool tracks
    std::int64_t generation_ = 0;
};

} // namespace muvelo

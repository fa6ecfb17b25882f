#pragma once

// Direct UDP to fake addresses: the one real resolution per name and flow, holding back the
// datagrams that arrive meanwhile.

#include "extension/dns/FakeDestinationNamer.h"
#include "platform/foundation/Bytes.h"
#include "platform/runtime/Awaitable.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace muvelo {

class ResolvedFakeDestinations : public std::enable_shared_from_this<ResolvedFakeDestinations> {
public:
    using Resolve = std::function<asio::awaitable<std::optional<std::string>>(std::string name)>;
    using Send = std::function<void(const Bytes& datagram, const std::string& address)>;
    using Dropped = std::function<void()>;
    static constexpr std::size_t maxWaiting = 64;

    static std::shared_ptr<ResolvedFakeDestinations> make(Resolve resolve);
    explicit ResolvedFakeDestinations(Resolve resolve) : resolve_(std::move(resolve)) {}

    // Sends now when the name's address is known, else after its resolution (started here when
    // none runs), or gives the datagram up. False when maxWaiting datagrams already wait for the
    // name: this one is given up at once (`dropped` runs).
    bool deliver(Bytes datagram, const std::string& name, Send send, Dropped dropped);
    // Ends a resolution: the waiting datagrams are sent to the address, or dropped without one.
    void finish(const std::string& name, std::optional<std::string> address);

private:
    struct Waiting {
        Bytes datagram;
        Send send;
        Dropped dropped;
    };
    using Entry = std::variant<std::vector<Waiting>, std::string>;  // resolving, or resolved

    Resolve resolve_;
    std::mutex lock_;
    std::map<std::string, Entry> entries_;
};

} // namespace muvelo

#pragma once

// The account of one passed-through UDP flow, for its end line only: what the app sent and to whom,
// what failed to leave, what came back and what was written back, how long the first reply took and,
// for DNS, what the first answer said. The relays carrying the flow fill it in; nothing decides on it.

#include "platform/foundation/Bytes.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct PassThroughTally {
    struct ReplyHeader {
        std::uint8_t rcode = 0;
        int answers = 0;
        friend bool operator==(const ReplyHeader&, const ReplyHeader&) = default;
    };

    int datagramsSent = 0;
    int sendFailures = 0;
    int repliesReceived = 0;
    int repliesWrittenBack = 0;
    int writeBackFailures = 0;
    int repliesAfterAppClosed = 0;
    // "host:port" per destination, in the order first sent to.
    std::vector<std::string> peers;
    // Of the first datagram, only what is read later: a DNS query's header and question (the whole
    // header when the question does not read), not the datagram, which may be 64 KiB.
    std::optional<Bytes> firstQuery;
    std::optional<std::uint64_t> firstSentAt;      // uptime, ns
    std::optional<std::uint64_t> firstReplyAfter;  // ns
    std::optional<ReplyHeader> firstReplyHeader;

    // Counted before the send's outcome is known: a failed send counts here and in sendFailures.
    void noteSent(const Bytes& datagram, const std::string& host, std::uint16_t port, std::uint64_t at);
    void noteReply(const Bytes& reply, std::uint64_t at);
    // A DNS reply to the first query: same identifier, the query a query and the reply a response.
    bool answersFirstQuery(const Bytes& reply) const;

    // One line: "nothing carried", or what was sent, answered and written back.
    std::string describe(std::uint64_t now) const;
    std::string summary(const std::optional<std::string>& firstQuestion, std::uint64_t now) const;
    std::string peerList() const;
    static std::string rcodeName(std::uint8_t rcode);
};

// The tally one flow's handler and relays share. It is written from more than one thread (the relay's
// queue, its write-backs' completions wherever they complete, the sender sockets' loop) and read by a
// stop on its own: every read and change holds the lock.
class SharedPassThroughTally {
public:
    template <class Body>
    auto with(Body&& body) {
        std::lock_guard lock(mutex_);
        return body(tally_);
    }
    PassThroughTally copy() {
        std::lock_guard lock(mutex_);
        return tally_;
    }

private:
    std::mutex mutex_;
    PassThroughTally tally_;
};

} // namespace muvelo

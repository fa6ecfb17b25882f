/*
 * Builds the end line of a UDP flow from counters that its carriers fill in. Sends and replies are
 * noted as they happen, and the first datagram's opening bytes are kept so that the first reply
 * can be matched to it; describe() reads the question back out of those bytes and summary() puts
 * the counts into words. The times given to the notes and to describe() must come from one clock,
 * as they are subtracted from each other. Nothing here locks, so concurrent callers go through
 * SharedPassThroughTally.
 */
#include "extension/udp/PassThroughTally.h"

#include "extension/dns/DNSQueryResponder.h"

#include <algorithm>

namespace muvelo {

namespace {

constexpr std::size_t dnsHeaderSize = 12;

// Rounds to the nearest millisecond, halves up: 1'499'999 ns reads 1 and 1'500'000 ns reads 2.
std::string milliseconds(std::uint64_t nanoseconds) { return std::to_string((nanoseconds + 500'000) / 1'000'000); }

std::string counted(int count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

} // namespace

void PassThroughTally::noteSent(const Bytes& datagram, const std::string& host, std::uint16_t port, std::uint64_t at) {
    ++datagramsSent;
    if (!firstQuery) {
        // Without a readable question at most the header is kept: a 5-byte datagram keeps 5 bytes,
        // a 900-byte one 12.
        std::size_t kept = std::min<std::size_t>(datagram.size(), dnsHeaderSize);
        if (const auto asked = DNSQueryResponder::question(datagram)) kept = static_cast<std::size_t>(asked->end);
        firstQuery.emplace(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(kept));
        firstSentAt = at;
    }
    std::string peer = host + ":" + std::to_string(port);
    if (std::find(peers.begin(), peers.end(), peer) == peers.end()) peers.push_back(std::move(peer));
}

void PassThroughTally::noteReply(const Bytes& reply, std::uint64_t at) {
    ++repliesReceived;
    if (repliesReceived != 1) return;
    // The times are unsigned: a reply stamped before the send would wrap to a huge delay, so none
    // is recorded for it.
    if (firstSentAt && *firstSentAt <= at) firstReplyAfter = at - *firstSentAt;
    if (answersFirstQuery(reply)) {
        // answersFirstQuery() has checked for 12 bytes, so these indexes exist. The low four bits
        // of byte 3 are the response code (0x83 gives 3, NXDOMAIN); bytes 6 and 7 are the answer
        // count, high byte first.
        firstReplyHeader = ReplyHeader{static_cast<std::uint8_t>(reply[3] & 0x0f), (reply[6] << 8) | reply[7]};
    }
}

bool PassThroughTally::answersFirstQuery(const Bytes& reply) const {
    if (!firstQuery || firstQuery->size() < dnsHeaderSize || reply.size() < dnsHeaderSize) return false;
    const Bytes& query = *firstQuery;
    // The top bit of byte 2 tells a response from a query, so a query echoed back does not count
    // as its own answer.
    return query[0] == reply[0] && query[1] == reply[1] && (query[2] & 0x80) == 0 && (reply[2] & 0x80) != 0;
}

std::string PassThroughTally::describe(std::uint64_t now) const {
    std::optional<std::string> question;
    if (firstQuery) {
        if (const auto asked = DNSQueryResponder::question(*firstQuery))
            question = asked->qname + " " + DNSQueryResponder::typeName(asked->qtype);
    }
    return summary(question, now);
}

std::string PassThroughTally::summary(const std::optional<std::string>& firstQuestion, std::uint64_t now) const {
    if (datagramsSent < 1 && repliesReceived < 1) return "nothing carried";
    std::string sent = counted(datagramsSent, "datagram", "datagrams") + " to " + peerList();
    if (firstQuestion) sent += " (" + *firstQuestion + ")";
    if (sendFailures > 0) sent += ", " + std::to_string(sendFailures) + " send failed";
    if (repliesReceived < 1) {
        if (!firstSentAt || *firstSentAt > now) return sent + "; no reply";
        return sent + "; no reply in " + milliseconds(now - *firstSentAt) + " ms";
    }
    std::string replies = counted(repliesReceived, "reply", "replies");
    if (firstReplyAfter) replies += (repliesReceived == 1 ? " after " : ", the first after ") + milliseconds(*firstReplyAfter) + " ms";
    if (firstReplyHeader) {
        replies += " (" + rcodeName(firstReplyHeader->rcode) + ", " +
                   counted(firstReplyHeader->answers, "answer", "answers") + ")";
    }
    std::string written = std::to_string(repliesWrittenBack) + " written back";
    if (writeBackFailures > 0) written += ", " + std::to_string(writeBackFailures) + " write-back failed";
    if (repliesAfterAppClosed > 0)
        written += ", " + std::to_string(repliesAfterAppClosed) + " dropped: the app had closed its side";
    return sent + "; " + replies + "; " + written;
}

std::string PassThroughTally::peerList() const {
    std::string list;
    // Five destinations list the first three, then "and 2 more", which keeps the line short.
    const std::size_t shown = std::min<std::size_t>(peers.size(), 3);
    for (std::size_t i = 0; i < shown; ++i) list += (i ? ", " : "") + peers[i];
    if (peers.size() > 3) list += " and " + std::to_string(peers.size() - 3) + " more";
    return list;
}

std::string PassThroughTally::rcodeName(std::uint8_t rcode) {
    switch (rcode) {
    case 0: return "NOERROR";
    case 1: return "FORMERR";
    case 2: return "SERVFAIL";
    case 3: return "NXDOMAIN";
    case 4: return "NOTIMP";
    case 5: return "REFUSED";
    default: return "RCODE" + std::to_string(rcode);
    }
}

} // namespace muvelo

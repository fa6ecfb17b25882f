#include "shared/protocols/ssh/SSHChannelTable.h"

#include "platform/foundation/CompilerWarnings.h"

#include <algorithm>
#include <string>

namespace muvelo {

namespace {

using Output = SSHChannelTable::Output;

SSHError channelViolation(std::string text) { return SSHError(SSHError::ProtocolViolation{std::move(text)}); }

Output sendToServer(SSHMessage::Value message) { return Output{Output::Send{SSHMessage{std::move(message)}}}; }

Output closeMessage(uint32_t remote) { return sendToServer(SSHMessage::ChannelClose{remote}); }

} // namespace

uint32_t SSHChannelTable::open() {
    const uint32_t local = nextLocal_++;
    Channel channel;
    channel.receiveWindow = tuning_.initialWindow;
    channels_.insert_or_assign(local, std::move(channel));
    return local;
}

SSHError SSHChannelTable::notOpenError(uint32_t local) {
    return channelViolation("a message for channel " + std::to_string(local) + ", which is not open");
}

SSHChannelTable::Channel* SSHChannelTable::openChannel(uint32_t local) {
    auto it = channels_.find(local);
    if (it == channels_.end() || !it->second.remote) return nullptr;
    return &it->second;
}

SSHChannelTable::Outputs SSHChannelTable::handle(SSHMessage message) {
    Outputs out;
    if (const auto* confirmation = message.as<SSHChannelOpenConfirmation>()) {
        const uint32_t local = confirmation->recipientChannel;
        auto it = channels_.find(local);
        if (it == channels_.end() || it->second.remote) throw notOpenError(local);
        Channel& channel = it->second;
        channel.remote = confirmation->senderChannel;
        channel.remoteWindow = confirmation->initialWindowSize;
        channel.remoteMaxPacket = std::max<uint64_t>(confirmation->maximumPacketSize, 1);
        if (channel.abandoned) {
            channel.sentClose = true;
            out.push_back(closeMessage(*channel.remote));
            return out;
        }
        out.push_back(Output{Output::Opened{local}});
        flush(local, out);
    } else if (const auto* failure = message.as<SSHMessage::ChannelOpenFailure>()) {
        const uint32_t local = failure->recipientChannel;
        auto it = channels_.find(local);
        if (it == channels_.end() || it->second.remote) throw notOpenError(local);
        const bool abandoned = it->second.abandoned;
        channels_.erase(it);
        if (!abandoned)
            out.push_back(Output{Output::OpenFailed{
                local, SSHError(SSHError::ChannelOpenFailed{failure->reason, failure->description})}});
        out.push_back(Output{Output::Ended{local}});
    } else if (const auto* adjust = message.as<SSHMessage::ChannelWindowAdjust>()) {
        Channel* channel = openChannel(adjust->recipientChannel);
        if (!channel) throw notOpenError(adjust->recipientChannel);
        channel->remoteWindow = std::min(channel->remoteWindow + adjust->bytes, maximumWindow);
        flush(adjust->recipientChannel, out);
    } else if (auto* data = std::get_if<SSHMessage::ChannelData>(&message.value)) {
        if (admit(data->data.size(), data->recipientChannel))
            out.push_back(Output{Output::Data{data->recipientChannel, std::move(data->data)}});
    } else if (const auto* extended = message.as<SSHMessage::ChannelExtendedData>()) {
        // stderr and the like: counted against the window, then dropped.
        admitData(extended->data.size(), extended->recipientChannel);
        consumedInto(extended->data.size(), extended->recipientChannel, out);
    } else if (const auto* eof = message.as<SSHMessage::ChannelEOF>()) {
        Channel* channel = openChannel(eof->recipientChannel);
        if (!channel) throw notOpenError(eof->recipientChannel);
        const bool first = !channel->receivedEOF;
        channel->receivedEOF = true;
        if (first && !channel->sentClose) out.push_back(Output{Output::ServerFinished{eof->recipientChannel}});
        closeIfDone(eof->recipientChannel, out);
    } else if (const auto* close = message.as<SSHMessage::ChannelClose>()) {
        const uint32_t local = close->recipientChannel;
        Channel* channel = openChannel(local);
        if (!channel) throw notOpenError(local);
        Channel gone = std::move(*channel);
        channels_.erase(local);
        if (!gone.receivedEOF && !gone.sentClose) out.push_back(Output{Output::ServerFinished{local}});
        for (const auto& write : gone.pending) out.push_back(Output{Output::WriteFailed{local, write.token}});
        if (!gone.sentClose) out.push_back(closeMessage(*gone.remote));
        out.push_back(Output{Output::Ended{local}});
    } else if (const auto* request = message.as<SSHMessage::ChannelRequest>()) {
        Channel* channel = openChannel(request->recipientChannel);
        if (!channel) throw notOpenError(request->recipientChannel);
        // A proxy channel grants no requests (no shells, no signals).
        if (request->wantReply) out.push_back(sendToServer(SSHMessage::ChannelFailure{*channel->remote}));
    }
    return out;
}

bool SSHChannelTable::admit(uint64_t count, uint32_t local) {
    admitData(count, local);
    return !channels_.at(local).sentClose;
}

void SSHChannelTable::admitData(uint64_t count, uint32_t local) {
    Channel* channel = openChannel(local);
    if (!channel) throw notOpenError(local);
    if (channel->receivedEOF) throw channelViolation("data on channel " + std::to_string(local) + " after its EOF");
    // The client's own packet limit, not the server's: it is what the client announced.
    if (count > tuning_.maximumPacket || count > channel->receiveWindow)
        throw channelViolation(std::to_string(count) + " bytes on channel " + std::to_string(local) +
                        ", past its window or packet size");
    channel->receiveWindow -= count;
}

SSHChannelTable::Outputs SSHChannelTable::consumed(uint64_t count, uint32_t local) {
    Outputs out;
    consumedInto(count, local, out);
    return out;
}

void SSHChannelTable::consumedInto(uint64_t count, uint32_t local, Outputs& out) {
    Channel* channel = openChannel(local);
    if (!channel) return;
    // The local side cannot take more than it was given: the window never grows past what was announced.
    const uint64_t outstanding = tuning_.initialWindow - std::min<uint64_t>(tuning_.initialWindow,
                                                                            channel->receiveWindow + channel->consumed);
    channel->consumed += std::min(count, outstanding);
    // One adjust per half window taken, all that was taken in one: the server always keeps at least
    // half the window to send into, and adjusts stay rare.
    if (channel->consumed < tuning_.initialWindow / 2 || channel->receivedEOF || channel->sentClose) return;
    const auto bytes = static_cast<uint32_t>(channel->consumed);  // at most the announced window, a uint32
    channel->receiveWindow += bytes;
    channel->consumed = 0;
    out.push_back(sendToServer(SSHMessage::ChannelWindowAdjust{*channel->remote, bytes}));
}

void SSHChannelTable::flush(uint32_t local, Outputs& out) {
    auto it = channels_.find(local);
    if (it == channels_.end() || !it->second.remote || it->second.sentClose) return;
    Channel& channel = it->second;
    const uint32_t remote = *channel.remote;
    while (!channel.pending.empty()) {
        PendingWrite& first = channel.pending.front();
        const size_t left = first.bytes->size() - channel.pendingOffset;
        const uint64_t limit = std::min(channel.remoteMaxPacket, channel.remoteWindow);
        if (limit == 0 && left > 0) break;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, left));
        if (n > 0) {
            out.push_back(Output{Output::SendData{remote, first.bytes, channel.pendingOffset, n}});
            channel.remoteWindow -= n;
        }
        if (n == left) {
            out.push_back(Output{Output::Written{local, first.token}});
            channel.pending.pop_front();
            channel.pendingOffset = 0;
        } else {
            channel.pendingOffset += n;
        }
    }
    if (channel.pending.empty() && channel.finishing && !channel.sentEOF) {
        channel.sentEOF = true;
        out.push_back(sendToServer(SSHMessage::ChannelEOF{remote}));
    }
    closeIfDone(local, out);
}

void SSHChannelTable::closeIfDone(uint32_t local, Outputs& out) {
    Channel* channel = openChannel(local);
    if (!channel || !channel->sentEOF || !channel->receivedEOF || channel->sentClose) return;
    channel->sentClose = true;
    out.push_back(closeMessage(*channel->remote));
}

SSHChannelTable::Outputs SSHChannelTable::write(Bytes bytes, int64_t token, uint32_t local) {
    Outputs out;
    auto it = channels_.find(local);
    if (it == channels_.end() || it->second.finishing || it->second.sentClose) {
        out.push_back(Output{Output::WriteFailed{local, token}});
        return out;
    }
    it->second.pending.push_back(PendingWrite{std::make_shared<const Bytes>(std::move(bytes)), token});
    flush(local, out);
    return out;
}

SSHChannelTable::Outputs SSHChannelTable::finish(uint32_t local, Instant now) {
    Outputs out;
    auto it = channels_.find(local);
    if (it == channels_.end() || it->second.finishing) return out;
    it->second.finishing = true;
    it->second.finishedAt = now;
    flush(local, out);
    return out;
}

SSHChannelTable::Outputs SSHChannelTable::abandon(uint32_t local) {
    Outputs out;
    auto it = channels_.find(local);
    if (it == channels_.end() || it->second.sentClose) return out;
    Channel& channel = it->second;
    if (!channel.remote) {
        channel.abandoned = true;
        return out;
    }
    channel.sentClose = true;
    for (const auto& write : channel.pending) out.push_back(Output{Output::WriteFailed{local, write.token}});
    channel.pending.clear();
    channel.pendingOffset = 0;
    out.push_back(closeMessage(*channel.remote));
    return out;
}

SSHChannelTable::Outputs SSHChannelTable::sweep(Instant now) {
    Outputs out;
    for (auto& [local, channel] : channels_) {
        if (!channel.remote || !channel.sentEOF || channel.receivedEOF || channel.sentClose || !channel.finishedAt)
            continue;
        // Compared as doubles: a NaN or infinite linger never expires instead of overflowing a conversion.
        const double waited = now.timeIntervalSince(*channel.finishedAt);
        if (!(waited >= tuning_.lingerAfterEOF)) continue;
        channel.sentClose = true;
        out.push_back(closeMessage(*channel.remote));
    }
    return out;
}

SSHChannelTable::Outputs SSHChannelTable::closeAll() {
    Outputs out;
    // g++ 12 warns that moving an output reads members of cases it does not hold (a known false positive).
    MUVELO_GCC12_WARNINGS_PUSH MUVELO_GCC12_IGNORE("-Wmaybe-uninitialized")
    for (const auto& [local, channel] : channels_)
        for (const auto& write : channel.pending) out.push_back(Output{Output::WriteFailed{local, write.token}});
    MUVELO_GCC12_WARNINGS_POP
    channels_.clear();
    return out;
}

} // namespace muvelo

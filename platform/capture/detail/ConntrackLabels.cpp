#include "platform/capture/detail/ConntrackLabels.h"

#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace muvelo::platform::capture::detail {

namespace {

// The kernel's labels: 128 bits, laid out as its bitmap of unsigned longs.
constexpr std::size_t labelBytes = 16;
using LabelBits = std::array<unsigned char, labelBytes>;

LabelBits labelMask(const std::vector<unsigned>& bits) {
    constexpr unsigned perWord = 8 * sizeof(unsigned long);
    unsigned long words[labelBytes / sizeof(unsigned long)] = {};
    for (const unsigned bit : bits)
        if (bit < labelBytes * 8) words[bit / perWord] |= 1UL << (bit % perWord);
    LabelBits mask{};
    std::memcpy(mask.data(), words, labelBytes);
    return mask;
}

struct ConntrackSocket {
    mnl_socket* socket = nullptr;
    unsigned portID = 0;

    ConntrackSocket() = default;
    ConntrackSocket(const ConntrackSocket&) = delete;
    ConntrackSocket& operator=(const ConntrackSocket&) = delete;
    ~ConntrackSocket() {
        if (socket) mnl_socket_close(socket);
    }

    // An answer the kernel does not give within the deadline ends the clearing, never the caller.
    bool open() {
        socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
        if (!socket || mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) return false;
        portID = mnl_socket_get_portid(socket);
        const timeval deadline{5, 0};
        return ::setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline) == 0;
    }
};

nlmsghdr* conntrackRequest(char* buffer, std::uint16_t type, std::uint16_t flags, std::uint8_t family, std::uint32_t sequence) {
    nlmsghdr* message = mnl_nlmsg_put_header(buffer);
    message->nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_CTNETLINK << 8) | type);
    message->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    message->nlmsg_seq = sequence;
    auto* header = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(nfgenmsg)));
    header->nfgen_family = family;
    header->version = NFNETLINK_V0;
    header->res_id = 0;
    return message;
}

struct ClearingPass {
    ConntrackSocket* updates = nullptr;
    const LabelBits* mask = nullptr;
    std::uint32_t sequence = 0;
    std::size_t changed = 0;
    int error = 0;
    bool interrupted = false;
};

int conntrackAttribute(const nlattr* attribute, void* data) {
    if (mnl_attr_type_valid(attribute, CTA_MAX) < 0) return MNL_CB_OK;
    static_cast<const nlattr**>(data)[mnl_attr_get_type(attribute)] = attribute;
    return MNL_CB_OK;
}

// One connection of the dump: when it carries one of the bits, the same connection again with them
// cleared (no NLM_F_CREATE: a connection gone meanwhile is not made anew).
int conntrackEntry(const nlmsghdr* message, void* data) {
    auto& pass = *static_cast<ClearingPass*>(data);
    if (message->nlmsg_flags & NLM_F_DUMP_INTR) pass.interrupted = true;
    const nlattr* attributes[CTA_MAX + 1] = {};
    if (mnl_attr_parse(message, sizeof(nfgenmsg), conntrackAttribute, attributes) < 0) return MNL_CB_OK;
    const nlattr* labels = attributes[CTA_LABELS];
    const nlattr* tuple = attributes[CTA_TUPLE_ORIG];
    if (!labels || !tuple || mnl_attr_get_payload_len(labels) != labelBytes) return MNL_CB_OK;
    const auto* have = static_cast<const unsigned char*>(mnl_attr_get_payload(labels));
    bool carries = false;
    for (std::size_t i = 0; i < labelBytes; ++i) carries = carries || (have[i] & (*pass.mask)[i]) != 0;
    if (!carries) return MNL_CB_OK;

    const auto* header = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(message));
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* update = conntrackRequest(buffer.data(), IPCTNL_MSG_CT_NEW, NLM_F_ACK, header->nfgen_family, ++pass.sequence);
    // Copied as the dump gave it (its nested flag too), so the kernel finds the same connection.
    mnl_attr_put(update, tuple->nla_type, mnl_attr_get_payload_len(tuple), mnl_attr_get_payload(tuple));
    if (const nlattr* zone = attributes[CTA_ZONE]) mnl_attr_put_u16(update, CTA_ZONE, mnl_attr_get_u16(zone));
    const LabelBits cleared{};
    mnl_attr_put(update, CTA_LABELS, labelBytes, cleared.data());
    mnl_attr_put(update, CTA_LABELS_MASK, labelBytes, pass.mask->data());
    if (mnl_socket_sendto(pass.updates->socket, update, update->nlmsg_len) < 0) {
        if (!pass.error) pass.error = errno;
        return MNL_CB_OK;
    }
    const ssize_t n = mnl_socket_recvfrom(pass.updates->socket, buffer.data(), buffer.size());
    const int answer = n < 0 ? -1
                             : mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), pass.sequence, pass.updates->portID,
                                          nullptr, nullptr);
    if (answer >= 0) ++pass.changed;
    else if (errno != ENOENT && !pass.error) pass.error = errno;
    return MNL_CB_OK;
}

} // namespace

ConntrackLabelClearing clearConntrackLabels(const std::vector<unsigned>& bits) {
    ConntrackLabelClearing result;
    const LabelBits mask = labelMask(bits);
    // A dump the table's growth interrupted may have passed some connections over: once more.
    for (int attempt = 0; attempt < 4; ++attempt) {
        ConntrackSocket dump, updates;
        if (!dump.open() || !updates.open()) {
            result.error = std::string("ctnetlink: ") + std::strerror(errno);
            return result;
        }
        ClearingPass pass;
        pass.updates = &updates;
        pass.mask = &mask;
        pass.sequence = 1;
        const std::uint32_t sequence = 1;
        std::vector<char> buffer(64 * 1024);
        nlmsghdr* request = conntrackRequest(buffer.data(), IPCTNL_MSG_CT_GET, NLM_F_DUMP, AF_UNSPEC, sequence);
        if (mnl_socket_sendto(dump.socket, request, request->nlmsg_len) < 0) {
            result.error = std::string("ctnetlink: ") + std::strerror(errno);
            return result;
        }
        for (;;) {
            const ssize_t n = mnl_socket_recvfrom(dump.socket, buffer.data(), buffer.size());
            const int step = n < 0 ? -1
                                   : mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), sequence, dump.portID,
                                                conntrackEntry, &pass);
            if (step == MNL_CB_STOP) break;
            if (step < 0) {
                result.error = std::string("ctnetlink: ") + std::strerror(errno);
                result.changed += pass.changed;
                return result;
            }
        }
        result.changed += pass.changed;
        if (pass.error) {
            result.error = std::string("ctnetlink: ") + std::strerror(pass.error);
            return result;
        }
        if (!pass.interrupted) break;
    }
    return result;
}

} // namespace muvelo::platform::capture::detail

// SPDX-License-Identifier: MIT
#include "linknetlink.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The kernel answers a link request once it has handled it; the answer is waited for this
// long, and a dump's next part as long after the last.
constexpr int netlinkWaitMs = 100;

// Large enough for a link's whole answer, statistics included, and for a part of a dump,
// which the kernel makes at most 32 KiB.
constexpr int answerSize = 32768;

// IFF_ECHO of linux/if.h, which glibc's net/if.h, included here, does not name.
constexpr unsigned echoFlag = 1u << 18;

// The kernel's CAN_BITRATE_UNKNOWN (include/linux/can/bittiming.h), which slcan holds until a
// rate is set; not every kernel reports it as 0.
constexpr quint32 bitRateUnknown = 0xFFFFFFFFu;

// A monotonic clock, so that setting the system's time during an exchange neither shortens nor
// stretches its deadline.
qint64 monotonicMs()
{
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A request built in place: the header, the link, then attributes, nested ones included.
class LinkRequest
{
public:
    LinkRequest(quint16 type, quint16 flags, int ifindex)
    {
        nlmsghdr header = {};
        header.nlmsg_type = type;
        header.nlmsg_flags = quint16(NLM_F_REQUEST | flags);
        ifinfomsg link = {};
        link.ifi_family = AF_UNSPEC;
        link.ifi_index = ifindex;
        append(&header, sizeof(header));
        append(&link, sizeof(link));
    }

    ifinfomsg *link() { return reinterpret_cast<ifinfomsg *>(bytes.data() + NLMSG_HDRLEN); }

    void addAttribute(quint16 type, const void *data, int length)
    {
        rtattr attribute = {};
        attribute.rta_type = type;
        attribute.rta_len = quint16(RTA_LENGTH(length));
        append(&attribute, sizeof(attribute));
        append(data, length);
        bytes.append(QByteArray(RTA_ALIGN(bytes.size()) - bytes.size(), '\0'));
    }
    // IFLA_LINKINFO with the kind "can" and its IFLA_INFO_DATA: the attributes added next are
    // a CAN controller's (IFLA_CAN_*); closeCanData ends both.
    void openCanData()
    {
        infoOffset = openNested(IFLA_LINKINFO);
        addAttribute(IFLA_INFO_KIND, "can", 3);
        dataOffset = openNested(IFLA_INFO_DATA);
    }
    void closeCanData()
    {
        closeNested(dataOffset);
        closeNested(infoOffset);
    }
    QByteArray finished()
    {
        reinterpret_cast<nlmsghdr *>(bytes.data())->nlmsg_len = quint32(bytes.size());
        return bytes;
    }

private:
    int openNested(quint16 type)
    {
        const int offset = bytes.size();
        addAttribute(type, nullptr, 0);
        return offset;
    }
    void closeNested(int offset)
    {
        reinterpret_cast<rtattr *>(bytes.data() + offset)->rta_len = quint16(bytes.size() - offset);
    }
    void append(const void *data, int length)
    {
        if (length > 0)
            bytes.append(static_cast<const char *>(data), length);
    }

    QByteArray bytes;
    int infoOffset = -1;
    int dataOffset = -1;
};

// The first 32-bit value of an attribute (a struct can_bittiming begins with its bit rate).
std::optional<quint32> u32Of(const rtattr *attribute)
{
    if (RTA_PAYLOAD(attribute) < sizeof(quint32))
        return std::nullopt;
    quint32 value;
    std::memcpy(&value, RTA_DATA(attribute), sizeof(value));
    return value;
}

// A struct of the kernel's: as much of it as the attribute holds (an older kernel's may be
// shorter), the rest zero.
template<typename Struct>
Struct structOf(const rtattr *attribute)
{
    Struct value = {};
    std::memcpy(&value, RTA_DATA(attribute), qMin(size_t(RTA_PAYLOAD(attribute)), sizeof(Struct)));
    return value;
}

template<typename Value>
QVector<Value> arrayOf(const rtattr *attribute)
{
    QVector<Value> values(int(RTA_PAYLOAD(attribute) / sizeof(Value)));
    std::memcpy(values.data(), RTA_DATA(attribute), size_t(values.size()) * sizeof(Value));
    return values;
}

QByteArray textOf(const rtattr *attribute)
{
    const char *text = static_cast<const char *>(RTA_DATA(attribute));
    return QByteArray(text, int(qstrnlen(text, uint(RTA_PAYLOAD(attribute)))));
}

// A controller reports a bit rate only once one is set.
std::optional<quint32> bitRateOf(const rtattr *timing)
{
    const std::optional<quint32> rate = u32Of(timing);
    return rate && *rate != 0 && *rate != bitRateUnknown ? rate : std::nullopt;
}

// The sample point of a timing the kernel computed or was given in time quanta (tq set). A
// driver with a fixed list of rates (slcan) has no timing: it keeps the point a request gave
// as it came, which no controller samples at.
std::optional<quint32> reportedSamplePoint(const rtattr *timing)
{
    if (!bitRateOf(timing) || RTA_PAYLOAD(timing) < sizeof(can_bittiming))
        return std::nullopt;
    const can_bittiming bittiming = structOf<can_bittiming>(timing);
    return bittiming.tq != 0 && bittiming.sample_point != 0 ? std::optional<quint32>(bittiming.sample_point)
                                                            : std::nullopt;
}

// The attributes of a controller (IFLA_INFO_DATA of the kind "can").
void parseCanData(const rtattr *data, LinkInfo *info)
{
    int length = int(RTA_PAYLOAD(data));
    for (auto *attribute = static_cast<const rtattr *>(RTA_DATA(data)); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        switch (attribute->rta_type & NLA_TYPE_MASK) {
        case IFLA_CAN_STATE:
            info->canState = u32Of(attribute);
            break;
        case IFLA_CAN_BITTIMING:
            info->can.bitRate = bitRateOf(attribute);
            info->can.samplePoint = reportedSamplePoint(attribute);
            break;
        case IFLA_CAN_DATA_BITTIMING:
            info->can.dataBitRate = bitRateOf(attribute);
            info->can.dataSamplePoint = reportedSamplePoint(attribute);
            break;
        case IFLA_CAN_BERR_COUNTER:
            if (RTA_PAYLOAD(attribute) >= sizeof(can_berr_counter))
                info->errorCounters = structOf<can_berr_counter>(attribute);
            break;
        case IFLA_CAN_BITTIMING_CONST:
            info->timingLimits = structOf<can_bittiming_const>(attribute);
            break;
        case IFLA_CAN_DATA_BITTIMING_CONST:
            info->dataTimingLimits = structOf<can_bittiming_const>(attribute);
            break;
        case IFLA_CAN_CLOCK:
            // struct can_clock holds the frequency alone.
            info->clockHz = u32Of(attribute).value_or(0);
            break;
        case IFLA_CAN_RESTART_MS:
            info->can.restartMs = u32Of(attribute);
            break;
        case IFLA_CAN_TERMINATION:
            if (RTA_PAYLOAD(attribute) >= sizeof(quint16))
                info->can.termination = structOf<quint16>(attribute);
            break;
        case IFLA_CAN_CTRLMODE:
            // struct can_ctrlmode: the mask, then the flags, which are the whole state.
            if (RTA_PAYLOAD(attribute) >= sizeof(can_ctrlmode))
                info->can.setControlModes(~0u, structOf<can_ctrlmode>(attribute).flags);
            break;
        case IFLA_CAN_CTRLMODE_EXT: {
            int nestedLength = int(RTA_PAYLOAD(attribute));
            for (auto *nested = static_cast<const rtattr *>(RTA_DATA(attribute)); RTA_OK(nested, nestedLength);
                 nested = RTA_NEXT(nested, nestedLength)) {
                if ((nested->rta_type & NLA_TYPE_MASK) == IFLA_CAN_CTRLMODE_SUPPORTED)
                    info->supportedControlModes = u32Of(nested);
            }
            break;
        }
        case IFLA_CAN_BITRATE_CONST:
            info->fixedBitRates = arrayOf<quint32>(attribute);
            break;
        case IFLA_CAN_DATA_BITRATE_CONST:
            info->fixedDataBitRates = arrayOf<quint32>(attribute);
            break;
        case IFLA_CAN_TERMINATION_CONST:
            info->terminationValues = arrayOf<quint16>(attribute);
            break;
        default:
            break;
        }
    }
}

} // namespace

void CanParameters::merge(const CanParameters &other)
{
    if (other.bitRate)
        bitRate = other.bitRate;
    if (other.dataBitRate)
        dataBitRate = other.dataBitRate;
    if (other.samplePoint)
        samplePoint = other.samplePoint;
    if (other.dataSamplePoint)
        dataSamplePoint = other.dataSamplePoint;
    setControlModes(other.controlModeMask, other.controlModeFlags);
    if (other.termination)
        termination = other.termination;
    if (other.restartMs)
        restartMs = other.restartMs;
}

bool parseLink(const char *message, int length, LinkInfo *info)
{
    const int header = NLMSG_ALIGN(int(sizeof(ifinfomsg)));
    if (length < header)
        return false;
    ifinfomsg link;
    std::memcpy(&link, message, sizeof(link));
    *info = LinkInfo();
    info->ifindex = link.ifi_index;
    info->up = link.ifi_flags & IFF_UP;
    info->echo = link.ifi_flags & echoFlag;
    const rtattr *canData = nullptr;
    int left = length - header;
    for (auto *attribute = reinterpret_cast<const rtattr *>(message + header); RTA_OK(attribute, left);
         attribute = RTA_NEXT(attribute, left)) {
        switch (attribute->rta_type & NLA_TYPE_MASK) {
        case IFLA_IFNAME:
            info->name = textOf(attribute);
            break;
        case IFLA_IFALIAS:
            info->alias = textOf(attribute);
            break;
        case IFLA_LINKINFO: {
            int nestedLength = int(RTA_PAYLOAD(attribute));
            for (auto *nested = static_cast<const rtattr *>(RTA_DATA(attribute)); RTA_OK(nested, nestedLength);
                 nested = RTA_NEXT(nested, nestedLength)) {
                if ((nested->rta_type & NLA_TYPE_MASK) == IFLA_INFO_KIND)
                    info->kind = textOf(nested);
                else if ((nested->rta_type & NLA_TYPE_MASK) == IFLA_INFO_DATA)
                    canData = nested;
            }
            break;
        }
        default:
            break;
        }
    }
    // The data of a link's kind are that kind's: only a controller's are read.
    if (canData && info->isCanController())
        parseCanData(canData, info);
    return true;
}

RouteSocket::~RouteSocket()
{
    close();
}

void RouteSocket::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

int RouteSocket::exchange(QByteArray request, std::vector<LinkInfo> *links)
{
    if (fd < 0) {
        fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd < 0)
            return errno;
    }
    // Each request its own number: an answer to an earlier one that came too late is passed by.
    const quint32 seq = ++sequence;
    auto *header = reinterpret_cast<nlmsghdr *>(request.data());
    header->nlmsg_seq = seq;
    const bool dump = header->nlmsg_flags & NLM_F_DUMP;
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, request.constData(), size_t(request.size()), 0, reinterpret_cast<const sockaddr *>(&kernel),
                 sizeof(kernel)) < 0) {
        return errno;
    }

    QByteArray buffer(answerSize, Qt::Uninitialized);
    qint64 deadline = monotonicMs() + netlinkWaitMs;
    for (;;) {
        const qint64 left = deadline - monotonicMs();
        pollfd waiting = { fd, POLLIN, 0 };
        if (left <= 0 || ::poll(&waiting, 1, int(left)) <= 0)
            return ETIMEDOUT;
        sockaddr_nl sender = {};
        socklen_t senderLength = sizeof(sender);
        const ssize_t received = ::recvfrom(fd, buffer.data(), size_t(buffer.size()), MSG_TRUNC,
                                            reinterpret_cast<sockaddr *>(&sender), &senderLength);
        if (received < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return errno;
        }
        // Only the kernel speaks for the kernel; a message cut short is no answer.
        if (sender.nl_pid != 0 || received > buffer.size())
            continue;
        int length = int(received);
        for (auto *message = reinterpret_cast<const nlmsghdr *>(buffer.constData()); messageFits(message, length);
             message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_seq != seq)
                continue;
            if (message->nlmsg_type == NLMSG_ERROR) {
                if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    continue;
                return -static_cast<const nlmsgerr *>(NLMSG_DATA(message))->error;
            }
            if (message->nlmsg_type == NLMSG_DONE)
                return 0;
            if (message->nlmsg_type != RTM_NEWLINK || !links)
                continue;
            LinkInfo link;
            if (parseLink(static_cast<const char *>(NLMSG_DATA(message)), int(message->nlmsg_len - NLMSG_HDRLEN), &link))
                links->push_back(link);
            // A query has one answer; a dump ends with NLMSG_DONE.
            if (!dump)
                return 0;
        }
        deadline = monotonicMs() + netlinkWaitMs;
    }
}

int RouteSocket::queryLink(int ifindex, LinkInfo *info)
{
    std::vector<LinkInfo> links;
    const int error = exchange(LinkRequest(RTM_GETLINK, 0, ifindex).finished(), &links);
    if (error != 0)
        return error;
    if (links.size() != 1 || links.front().ifindex != ifindex)
        return EPROTO;
    *info = links.front();
    return 0;
}

int RouteSocket::dumpLinks(std::vector<LinkInfo> *links)
{
    links->clear();
    return exchange(LinkRequest(RTM_GETLINK, NLM_F_DUMP, 0).finished(), links);
}

int RouteSocket::setLinkUp(int ifindex, bool up)
{
    LinkRequest request(RTM_NEWLINK, NLM_F_ACK, ifindex);
    request.link()->ifi_flags = up ? IFF_UP : 0;
    request.link()->ifi_change = IFF_UP;
    return exchange(request.finished(), nullptr);
}

int RouteSocket::changeLink(int ifindex, const CanParameters &change)
{
    LinkRequest request(RTM_NEWLINK, NLM_F_ACK, ifindex);
    request.openCanData();
    // A rate, and the sample point where one is asked (0: the kernel's choice): the kernel
    // computes the timing from them.
    if (change.bitRate) {
        can_bittiming timing = {};
        timing.bitrate = *change.bitRate;
        timing.sample_point = change.samplePoint.value_or(0);
        request.addAttribute(IFLA_CAN_BITTIMING, &timing, sizeof(timing));
    }
    if (change.dataBitRate) {
        can_bittiming timing = {};
        timing.bitrate = *change.dataBitRate;
        timing.sample_point = change.dataSamplePoint.value_or(0);
        request.addAttribute(IFLA_CAN_DATA_BITTIMING, &timing, sizeof(timing));
    }
    if (change.controlModeMask != 0) {
        can_ctrlmode mode = {};
        mode.mask = change.controlModeMask;
        mode.flags = change.controlModeFlags & change.controlModeMask;
        request.addAttribute(IFLA_CAN_CTRLMODE, &mode, sizeof(mode));
    }
    if (change.restartMs)
        request.addAttribute(IFLA_CAN_RESTART_MS, &*change.restartMs, sizeof(quint32));
    if (change.termination)
        request.addAttribute(IFLA_CAN_TERMINATION, &*change.termination, sizeof(quint16));
    request.closeCanData();
    return exchange(request.finished(), nullptr);
}

int RouteSocket::changeLinkWhileDown(int ifindex, const CanParameters &change, int *upError)
{
    *upError = 0;
    int error = setLinkUp(ifindex, false);
    if (error != 0)
        return error;
    if (!change.isEmpty())
        error = changeLink(ifindex, change);
    *upError = setLinkUp(ifindex, true);
    return error;
}

int RouteSocket::restartLink(int ifindex)
{
    LinkRequest request(RTM_NEWLINK, NLM_F_ACK, ifindex);
    request.openCanData();
    const quint32 restart = 1;
    request.addAttribute(IFLA_CAN_RESTART, &restart, sizeof(restart));
    request.closeCanData();
    return exchange(request.finished(), nullptr);
}

int RouteSocket::probeRestart(int ifindex, bool up)
{
    LinkRequest request(RTM_NEWLINK, NLM_F_ACK, ifindex);
    request.openCanData();
    const quint32 value = 1;
    request.addAttribute(up ? IFLA_CAN_RESTART_MS : IFLA_CAN_RESTART, &value, sizeof(value));
    request.closeCanData();
    const int error = exchange(request.finished(), nullptr);
    if (error == (up ? EBUSY : EINVAL))
        return 0;
    // Taken after all: a kernel that checks in another order.
    return error == 0 ? EPROTO : error;
}

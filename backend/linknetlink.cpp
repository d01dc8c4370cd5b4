// SPDX-License-Identifier: MIT
#include "linknetlink.h"
#include "socketcanbackend.h"

#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The kernel answers a link request once it has handled it; the answer is waited for this long.
constexpr int netlinkWaitMs = 100;

// A monotonic clock, so that setting the system's time during an exchange neither shortens nor
// stretches its deadline.
qint64 monotonicMs()
{
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The attribute of that type among those from data, or null.
const rtattr *findAttribute(const char *data, int length, quint16 type)
{
    // RTA_OK checks that the attribute's stated length fits in what is left, and RTA_NEXT takes
    // the aligned size off length, so the walk ends at the first attribute that does not fit.
    for (auto *attribute = reinterpret_cast<const rtattr *>(data); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        // The mask removes the flag bits for nesting and byte order, so a container sent with
        // NLA_F_NESTED is found by its plain type.
        if ((attribute->rta_type & NLA_TYPE_MASK) == type)
            return attribute;
    }
    return nullptr;
}

// A null parent gives null, so lookups can be chained without a test at each level: a missing
// container reads like a missing attribute.
const rtattr *findNested(const rtattr *parent, quint16 type)
{
    return parent ? findAttribute(static_cast<const char *>(RTA_DATA(parent)), int(RTA_PAYLOAD(parent)), type)
                  : nullptr;
}

// The first 32-bit value of an attribute (a struct can_bittiming begins with its bit rate).
bool readU32(const rtattr *attribute, quint32 *value)
{
    // On false *value keeps what it held, which leaves a field of LinkInfo at its default when the
    // kernel did not send it.
    if (!attribute || RTA_PAYLOAD(attribute) < sizeof(quint32))
        return false;
    std::memcpy(value, RTA_DATA(attribute), sizeof(quint32));
    return true;
}

// A struct of the kernel's: as much of it as the attribute holds (an older kernel's may be
// shorter), the rest zero. False without the attribute.
template<typename Struct>
bool readStruct(const rtattr *attribute, Struct *value)
{
    *value = Struct();
    if (!attribute)
        return false;
    // The smaller size bounds the copy both ways: a longer struct from a newer kernel is cut to
    // the fields known here.
    std::memcpy(value, RTA_DATA(attribute), qMin(size_t(RTA_PAYLOAD(attribute)), sizeof(Struct)));
    return true;
}

template<typename Value>
QVector<Value> readArray(const rtattr *attribute)
{
    QVector<Value> values;
    if (!attribute)
        return values;
    // The division drops an incomplete last element: 10 bytes of quint32 give 2 values.
    values.resize(int(RTA_PAYLOAD(attribute) / sizeof(Value)));
    std::memcpy(values.data(), RTA_DATA(attribute), size_t(values.size()) * sizeof(Value));
    return values;
}

// The kernel's CAN_BITRATE_UNKNOWN (include/linux/can/bittiming.h), which slcan holds
// until a rate is set; Linux 6.1 does not report it, older kernels may.
constexpr quint32 bitRateUnknown = 0xFFFFFFFFu;

// A controller reports a bit rate only once one is set.
quint32 bitRateOf(const rtattr *timing)
{
    // 0 stands for no rate in three cases: no attribute, one too short, and the unknown value.
    quint32 rate = 0;
    return readU32(timing, &rate) && rate != bitRateUnknown ? rate : 0;
}

} // namespace

LinkRequest::LinkRequest(quint16 type, quint16 flags, int ifindex)
{
    nlmsghdr header = {};
    header.nlmsg_type = type;
    header.nlmsg_flags = quint16(NLM_F_REQUEST | flags);
    // exchangeWithKernel() accepts only messages with this sequence number. It can be fixed
    // because each exchange has a socket of its own and sends one request.
    header.nlmsg_seq = 1;
    ifinfomsg linkHeader = {};
    linkHeader.ifi_family = AF_UNSPEC;
    linkHeader.ifi_index = ifindex;
    append(&header, sizeof(header));
    append(&linkHeader, sizeof(linkHeader));
}

// Points into the request's buffer: an attribute added later may move the buffer, so the pointer
// is for immediate use and not for keeping.
ifinfomsg *LinkRequest::link()
{
    return reinterpret_cast<ifinfomsg *>(bytes.data() + NLMSG_HDRLEN);
}

// The length runs from the container's header to the end of the buffer, so this comes after the
// last attribute inside it: opened at offset 32 in a buffer now 80 bytes long, it gets 48.
void LinkRequest::closeNested(int offset)
{
    reinterpret_cast<rtattr *>(bytes.data() + offset)->rta_len = quint16(bytes.size() - offset);
}

// Returns the attribute's offset rather than a pointer, since the buffer may move as it grows.
// rta_len leaves out the padding: "can" with length 3 gets 4 + 3 = 7, and one zero byte then
// aligns the next attribute at 8.
int LinkRequest::addAttribute(quint16 type, const void *data, int length)
{
    const int offset = bytes.size();
    rtattr attribute = {};
    attribute.rta_type = type;
    attribute.rta_len = quint16(RTA_LENGTH(length));
    append(&attribute, sizeof(attribute));
    append(data, length);
    bytes.append(QByteArray(RTA_ALIGN(bytes.size()) - bytes.size(), '\0'));
    return offset;
}

// Opens the two nested containers that hold CAN settings. The kind has to stand beside the data,
// because the kernel picks the link type that interprets the data by it. Attributes added from
// here until closeCanData() land in the inner container.
void LinkRequest::openCanData()
{
    infoOffset = openNested(IFLA_LINKINFO);
    addAttribute(IFLA_INFO_KIND, "can", 3);
    dataOffset = openNested(IFLA_INFO_DATA);
}

void LinkRequest::closeCanData()
{
    closeNested(dataOffset);
    closeNested(infoOffset);
}

// The total length is known only now, so this is called after the last attribute. The reference is
// to the request's own buffer and lasts no longer than the request.
const QByteArray &LinkRequest::finished()
{
    reinterpret_cast<nlmsghdr *>(bytes.data())->nlmsg_len = quint32(bytes.size());
    return bytes;
}

// Skipping a length of 0 lets an attribute without payload come with a null pointer.
void LinkRequest::append(const void *data, int length)
{
    if (length > 0)
        bytes.append(static_cast<const char *>(data), length);
}

// Sends one request and blocks the calling thread until its answer or the deadline. Returns 0 or
// an errno value; *answer is written only when a link message comes back, so it stays as it was
// for an acknowledged change.
int exchangeWithKernel(const QByteArray &request, QByteArray *answer)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return errno;
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    int error = 0;
    if (::sendto(fd, request.constData(), size_t(request.size()), 0,
                 reinterpret_cast<const sockaddr *>(&kernel), sizeof(kernel)) < 0) {
        // Saved first, as close() may overwrite errno.
        error = errno;
        ::close(fd);
        return error;
    }

    // Large enough for a link's whole answer, statistics included.
    QByteArray buffer(32768, Qt::Uninitialized);
    // One deadline for all rounds: messages that are skipped use up the time instead of starting
    // it again. After 30 ms of them, poll() gets the 70 ms left.
    const qint64 deadline = monotonicMs() + netlinkWaitMs;
    // Stands unless an answer or a receive error replaces it, so leaving the loop without either
    // reports a timeout.
    error = ETIMEDOUT;
    for (;;) {
        const qint64 left = deadline - monotonicMs();
        pollfd waiting = { fd, POLLIN, 0 };
        if (left <= 0 || ::poll(&waiting, 1, int(left)) <= 0)
            break;
        sockaddr_nl sender = {};
        socklen_t senderLength = sizeof(sender);
        // With MSG_TRUNC the result is the message's real length even when the buffer was too
        // small, which is how the check below notices a cut message.
        const ssize_t received = ::recvfrom(fd, buffer.data(), size_t(buffer.size()), MSG_TRUNC,
                                            reinterpret_cast<sockaddr *>(&sender), &senderLength);
        if (received < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            error = errno;
            break;
        }
        // Only the kernel speaks for the kernel; a message cut short is no answer.
        if (sender.nl_pid != 0 || received > buffer.size())
            continue;
        int length = int(received);
        bool answered = false;
        for (auto *message = reinterpret_cast<const nlmsghdr *>(buffer.constData());
             messageFits(message, length); message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_seq != 1)
                continue;
            if (message->nlmsg_type == NLMSG_ERROR) {
                if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    continue;
                // An acknowledgement is also an NLMSG_ERROR, with error 0. The kernel's codes are
                // negative: -EPERM becomes EPERM here.
                error = -static_cast<const nlmsgerr *>(NLMSG_DATA(message))->error;
                answered = true;
                break;
            }
            // The reply to RTM_GETLINK. The netlink header is cut off, so the answer begins at the
            // ifinfomsg, where parseLink() expects it.
            if (message->nlmsg_type == RTM_NEWLINK && message->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
                *answer = QByteArray(static_cast<const char *>(NLMSG_DATA(message)),
                                     int(message->nlmsg_len - NLMSG_HDRLEN));
                error = 0;
                answered = true;
                break;
            }
        }
        // The breaks above leave only the walk over the messages; this one ends the waiting.
        if (answered)
            break;
    }
    ::close(fd);
    return error;
}

// Reads a link message from its ifinfomsg on, for queryLink()'s answers and LinkMonitor's
// announcements alike. Only a message too short for that header is refused, with *info untouched;
// otherwise *info is reset first, and what the kernel did not send keeps its default.
bool parseLink(const char *message, int length, LinkInfo *info)
{
    const int header = NLMSG_ALIGN(int(sizeof(ifinfomsg)));
    if (length < header)
        return false;
    const auto *linkHeader = reinterpret_cast<const ifinfomsg *>(message);
    *info = LinkInfo();
    info->ifindex = linkHeader->ifi_index;
    info->flags = linkHeader->ifi_flags;
    info->up = linkHeader->ifi_flags & IFF_UP;
    const char *attributes = message + header;
    const int attributesLength = length - header;
    if (const rtattr *name = findAttribute(attributes, attributesLength, IFLA_IFNAME))
        info->name = QByteArray(static_cast<const char *>(RTA_DATA(name)), int(RTA_PAYLOAD(name))).split('\0').first();
    if (const rtattr *operState = findAttribute(attributes, attributesLength, IFLA_OPERSTATE)) {
        if (RTA_PAYLOAD(operState) >= 1)
            info->operState = *static_cast<const quint8 *>(RTA_DATA(operState));
    }
    const rtattr *linkInfo = findAttribute(attributes, attributesLength, IFLA_LINKINFO);
    if (const rtattr *kind = findNested(linkInfo, IFLA_INFO_KIND))
        info->kind = QByteArray(static_cast<const char *>(RTA_DATA(kind)), int(RTA_PAYLOAD(kind))).split('\0').first();
    // A link without this container is still a valid result: its name, flags and state are filled
    // in, and the CAN fields keep their defaults.
    const rtattr *data = findNested(linkInfo, IFLA_INFO_DATA);
    if (!data)
        return true;
    quint32 state = 0;
    if (readU32(findNested(data, IFLA_CAN_STATE), &state))
        info->canState = int(state);
    info->bitRate = bitRateOf(findNested(data, IFLA_CAN_BITTIMING));
    info->dataBitRate = bitRateOf(findNested(data, IFLA_CAN_DATA_BITTIMING));
    // The struct is kept as the kernel sent it; only bitRate above has the unknown rate turned
    // into 0.
    readStruct(findNested(data, IFLA_CAN_BITTIMING), &info->bitTiming);
    readStruct(findNested(data, IFLA_CAN_DATA_BITTIMING), &info->dataBitTiming);
    // The flag tells limits that were not reported from a struct of zeros, which readStruct()
    // leaves in both cases.
    info->hasTimingLimits = readStruct(findNested(data, IFLA_CAN_BITTIMING_CONST), &info->timingLimits);
    info->hasDataTimingLimits = readStruct(findNested(data, IFLA_CAN_DATA_BITTIMING_CONST), &info->dataTimingLimits);
    // struct can_clock holds the frequency alone.
    readU32(findNested(data, IFLA_CAN_CLOCK), &info->clockHz);
    readU32(findNested(data, IFLA_CAN_BITRATE_MAX), &info->bitRateMax);
    readU32(findNested(data, IFLA_CAN_RESTART_MS), &info->restartMs);
    if (const rtattr *termination = findNested(data, IFLA_CAN_TERMINATION)) {
        if (RTA_PAYLOAD(termination) >= sizeof(quint16))
            std::memcpy(&info->termination, RTA_DATA(termination), sizeof(quint16));
    }
    // struct can_ctrlmode: the mask, then the flags.
    const rtattr *mode = findNested(data, IFLA_CAN_CTRLMODE);
    if (mode && RTA_PAYLOAD(mode) >= sizeof(can_ctrlmode))
        info->controlMode = static_cast<const can_ctrlmode *>(RTA_DATA(mode))->flags;
    // False means that the kernel does not say which modes are supported, which differs from a
    // reported mask of 0.
    info->supportedKnown = readU32(findNested(findNested(data, IFLA_CAN_CTRLMODE_EXT), IFLA_CAN_CTRLMODE_SUPPORTED),
                                   &info->supportedControlModes);
    info->fixedBitRates = readArray<quint32>(findNested(data, IFLA_CAN_BITRATE_CONST));
    info->fixedDataBitRates = readArray<quint32>(findNested(data, IFLA_CAN_DATA_BITRATE_CONST));
    info->terminationValues = readArray<quint16>(findNested(data, IFLA_CAN_TERMINATION_CONST));
    return true;
}

int queryLink(int ifindex, LinkInfo *info)
{
    // No NLM_F_ACK is needed: the link message itself is the answer. On an error or EPROTO the
    // caller must not rely on *info, which may already hold another link's data.
    LinkRequest request(RTM_GETLINK, 0, ifindex);
    QByteArray answer;
    const int error = exchangeWithKernel(request.finished(), &answer);
    if (error != 0)
        return error;
    if (!parseLink(answer.constData(), answer.size(), info) || info->ifindex != ifindex)
        return EPROTO;
    return 0;
}

// What other sets wins and the rest is kept: 250000 for bitRate merged with a change that sets
// only dataBitRate leaves both set. A bit rate of 0 means no change, while termination and
// restartMs have flags of their own because 0 is a real setting for them.
void LinkChange::merge(const LinkChange &other)
{
    if (other.bitRate != 0)
        bitRate = other.bitRate;
    if (other.dataBitRate != 0)
        dataBitRate = other.dataBitRate;
    setControlMode(other.ctrlModeMask, other.ctrlModeFlags);
    if (other.setTermination) {
        setTermination = true;
        termination = other.termination;
    }
    if (other.setRestartMs) {
        setRestartMs = true;
        restartMs = other.restartMs;
    }
}

QByteArray linkChangeRequest(int ifindex, const LinkChange &change)
{
    // The kernel sends no reply to a successful change unless asked; without NLM_F_ACK the
    // exchange would end in ETIMEDOUT.
    LinkRequest request(RTM_NEWLINK, NLM_F_ACK, ifindex);
    request.openCanData();
    if (change.bitRate != 0) {
        // Only the rate is given; with the other fields zero the kernel works out the sample point
        // and segments for the controller's clock.
        can_bittiming timing = {};
        timing.bitrate = change.bitRate;
        request.addAttribute(IFLA_CAN_BITTIMING, &timing, sizeof(timing));
    }
    if (change.dataBitRate != 0) {
        can_bittiming dataTiming = {};
        dataTiming.bitrate = change.dataBitRate;
        request.addAttribute(IFLA_CAN_DATA_BITTIMING, &dataTiming, sizeof(dataTiming));
    }
    if (change.ctrlModeMask != 0) {
        can_ctrlmode mode = {};
        // The mask names the modes to change and flags gives their new values: a bit in the mask
        // but not in flags is switched off, and modes outside the mask stay.
        mode.mask = change.ctrlModeMask;
        mode.flags = change.ctrlModeFlags;
        request.addAttribute(IFLA_CAN_CTRLMODE, &mode, sizeof(mode));
    }
    if (change.setRestartMs)
        request.addAttribute(IFLA_CAN_RESTART_MS, &change.restartMs, sizeof(change.restartMs));
    if (change.setTermination)
        request.addAttribute(IFLA_CAN_TERMINATION, &change.termination, sizeof(change.termination));
    request.closeCanData();
    return request.finished();
}

int setLinkUp(int ifindex, bool up)
{
    LinkRequest request(RTM_NEWLINK, NLM_F_ACK, ifindex);
    request.link()->ifi_flags = up ? IFF_UP : 0;
    // ifi_change limits the request to IFF_UP, so the zeros in ifi_flags do not clear the link's
    // other flags.
    request.link()->ifi_change = IFF_UP;
    QByteArray answer;
    return exchangeWithKernel(request.finished(), &answer);
}

// Asks the driver to restart a controller in bus-off, without taking the link down. The kernel
// refuses it in other states, and its errno is returned.
int restartLink(int ifindex)
{
    LinkRequest request(RTM_NEWLINK, NLM_F_ACK, ifindex);
    request.openCanData();
    const quint32 restart = 1;
    request.addAttribute(IFLA_CAN_RESTART, &restart, sizeof(restart));
    request.closeCanData();
    QByteArray answer;
    return exchangeWithKernel(request.finished(), &answer);
}

// The kernel takes some changes (bit timing, control mode) only while the link is down, and
// slcan leaves bus-off only that way. The link is up again afterwards, also after a change
// that the kernel refused: only a link that cannot be brought up again stays down, and that
// is what is reported then. Taking the link down freed the frames in its queue and left
// ENETDOWN pending on this socket, which is this call's doing and not the next write's
// error; frames that wait in the device go out once the link is up.
bool SocketCanBackend::changeLink(const LinkChange &change)
{
    // The whole change goes in one request, built before the link goes down, so a single down and
    // up covers all its settings.
    if (change.needsLinkDown())
        return changeLinkWhileDown(linkChangeRequest(interfaceIndex, change));
    // The termination is switched while the link is up: nothing else is touched.
    QByteArray answer;
    const int error = exchangeWithKernel(linkChangeRequest(interfaceIndex, change), &answer);
    if (error != 0) {
        setError(qt_error_string(error), QCanBusDevice::ConfigurationError);
        return false;
    }
    return true;
}

// An empty change makes a plain down and up, with no request in between.
bool SocketCanBackend::changeLinkWhileDown(const QByteArray &change)
{
    // When this fails nothing has been changed yet, so there is nothing to bring back up.
    int error = setLinkUp(interfaceIndex, false);
    if (error != 0) {
        setError(qt_error_string(error), QCanBusDevice::ConfigurationError);
        return false;
    }
    // Kept apart from error so that a refused change does not skip bringing the link up; it is
    // reported only after that.
    int changeError = 0;
    if (!change.isEmpty()) {
        QByteArray answer;
        changeError = exchangeWithKernel(change, &answer);
    }
    error = setLinkUp(interfaceIndex, true);
    // Reading SO_ERROR also clears it, and the value is dropped on purpose. It happens before the
    // returns below, so the pending error is taken on each of these paths.
    int pending = 0;
    socklen_t length = sizeof(pending);
    ::getsockopt(fd(), SOL_SOCKET, SO_ERROR, &pending, &length);
    // Checked before changeError: when both failed, the link that stayed down is the graver news,
    // and setError gets that one alone.
    if (error != 0) {
        setError(tr("%1 is down: it was taken down and cannot be brought up again: %2")
                         .arg(interfaceName, qt_error_string(error)),
                 QCanBusDevice::ConfigurationError);
        return false;
    }
    if (changeError != 0) {
        setError(qt_error_string(changeError), QCanBusDevice::ConfigurationError);
        return false;
    }
    return true;
}

#include "socketcanbackend.h"

#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The kernel answers a link request at once; a driver that waits on its hardware to go
// down or up is given this long before the request counts as failed.
constexpr int netlinkWaitMs = 100;

// A request of the kernel's routing netlink, built in place: the header, the interface,
// then attributes, nested ones included.
class LinkRequest
{
public:
    LinkRequest(quint16 type, quint16 flags, int ifindex)
    {
        nlmsghdr header = {};
        header.nlmsg_type = type;
        header.nlmsg_flags = quint16(NLM_F_REQUEST | flags);
        header.nlmsg_seq = 1;
        ifinfomsg link = {};
        link.ifi_family = AF_UNSPEC;
        link.ifi_index = ifindex;
        append(&header, sizeof(header));
        append(&link, sizeof(link));
    }
    ifinfomsg *link() { return reinterpret_cast<ifinfomsg *>(bytes.data() + NLMSG_HDRLEN); }

    // Opens an attribute; its length is set when closeNested gets the returned offset.
    int openNested(quint16 type) { return addAttribute(type, nullptr, 0); }
    void closeNested(int offset)
    {
        reinterpret_cast<rtattr *>(bytes.data() + offset)->rta_len = quint16(bytes.size() - offset);
    }
    int addAttribute(quint16 type, const void *data, int length)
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
    const QByteArray &finished()
    {
        reinterpret_cast<nlmsghdr *>(bytes.data())->nlmsg_len = quint32(bytes.size());
        return bytes;
    }

private:
    void append(const void *data, int length)
    {
        if (length > 0)
            bytes.append(static_cast<const char *>(data), length);
    }
    QByteArray bytes;
};

qint64 monotonicMs()
{
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Sends one request and waits at most netlinkWaitMs for the kernel's answer to it. Returns
// 0 with the answer (RTM_NEWLINK for a query, nothing for an acknowledged change), or the
// errno of the failure.
int exchange(const QByteArray &request, QByteArray *answer)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return errno;
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    int error = 0;
    if (::sendto(fd, request.constData(), size_t(request.size()), 0,
                 reinterpret_cast<const sockaddr *>(&kernel), sizeof(kernel)) < 0) {
        error = errno;
        ::close(fd);
        return error;
    }

    // Large enough for a link's whole answer, statistics included.
    QByteArray buffer(32768, Qt::Uninitialized);
    const qint64 deadline = monotonicMs() + netlinkWaitMs;
    error = ETIMEDOUT;
    for (;;) {
        const qint64 left = deadline - monotonicMs();
        pollfd waiting = { fd, POLLIN, 0 };
        if (left <= 0 || ::poll(&waiting, 1, int(left)) <= 0)
            break;
        sockaddr_nl sender = {};
        socklen_t senderLength = sizeof(sender);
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
             NLMSG_OK(message, length); message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_seq != 1)
                continue;
            if (message->nlmsg_type == NLMSG_ERROR) {
                if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    continue;
                error = -static_cast<const nlmsgerr *>(NLMSG_DATA(message))->error;
                answered = true;
                break;
            }
            if (message->nlmsg_type == RTM_NEWLINK && message->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
                *answer = QByteArray(static_cast<const char *>(NLMSG_DATA(message)),
                                     int(message->nlmsg_len - NLMSG_HDRLEN));
                error = 0;
                answered = true;
                break;
            }
        }
        if (answered)
            break;
    }
    ::close(fd);
    return error;
}

// The attribute of that type among those from data, or null.
const rtattr *findAttribute(const char *data, int length, quint16 type)
{
    for (auto *attribute = reinterpret_cast<const rtattr *>(data); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if ((attribute->rta_type & NLA_TYPE_MASK) == type)
            return attribute;
    }
    return nullptr;
}

// What the kernel says of a link: its kind ("can" for a CAN controller, "vcan", ...) and,
// for a controller, the state of its CAN bus (IFLA_CAN_STATE), or -1.
struct LinkInfo
{
    QByteArray kind;
    int canState = -1;
};

int queryLink(int ifindex, LinkInfo *info)
{
    LinkRequest request(RTM_GETLINK, 0, ifindex);
    QByteArray answer;
    const int error = exchange(request.finished(), &answer);
    if (error != 0)
        return error;
    const int header = NLMSG_ALIGN(int(sizeof(ifinfomsg)));
    if (answer.size() < header
            || reinterpret_cast<const ifinfomsg *>(answer.constData())->ifi_index != ifindex) {
        return EPROTO;
    }
    const rtattr *linkInfo = findAttribute(answer.constData() + header, answer.size() - header, IFLA_LINKINFO);
    if (!linkInfo)
        return 0;
    const char *nested = static_cast<const char *>(RTA_DATA(linkInfo));
    const int nestedLength = int(RTA_PAYLOAD(linkInfo));
    if (const rtattr *kind = findAttribute(nested, nestedLength, IFLA_INFO_KIND))
        info->kind = QByteArray(static_cast<const char *>(RTA_DATA(kind)), int(RTA_PAYLOAD(kind))).split('\0').first();
    if (const rtattr *data = findAttribute(nested, nestedLength, IFLA_INFO_DATA)) {
        const rtattr *state = findAttribute(static_cast<const char *>(RTA_DATA(data)), int(RTA_PAYLOAD(data)),
                                            IFLA_CAN_STATE);
        if (state && RTA_PAYLOAD(state) >= sizeof(quint32)) {
            quint32 value;
            std::memcpy(&value, RTA_DATA(state), sizeof(value));
            info->canState = int(value);
        }
    }
    return 0;
}

// Asks the controller to leave bus-off, as `ip link set DEV type can restart` does.
int restartLink(int ifindex)
{
    LinkRequest request(RTM_NEWLINK, NLM_F_ACK, ifindex);
    const int info = request.openNested(IFLA_LINKINFO);
    request.addAttribute(IFLA_INFO_KIND, "can", 3);
    const int data = request.openNested(IFLA_INFO_DATA);
    const quint32 restart = 1;
    request.addAttribute(IFLA_CAN_RESTART, &restart, sizeof(restart));
    request.closeNested(data);
    request.closeNested(info);
    QByteArray answer;
    return exchange(request.finished(), &answer);
}

int setLinkUp(int ifindex, bool up)
{
    LinkRequest request(RTM_NEWLINK, NLM_F_ACK, ifindex);
    request.link()->ifi_flags = up ? IFF_UP : 0;
    request.link()->ifi_change = IFF_UP;
    QByteArray answer;
    return exchange(request.finished(), &answer);
}

} // namespace

// At connect: a device on a CAN controller (kind "can") serves its bus status and a reset;
// on vcan and other kinds, and while unconnected, the framework says there is none.
void SocketCanBackend::setUpControllerAccess(int ifindex)
{
    interfaceIndex = ifindex;
    LinkInfo info;
    if (queryLink(ifindex, &info) != 0 || info.kind != "can") {
        tearDownControllerAccess();
        return;
    }
    serveController(true);
}

void SocketCanBackend::tearDownControllerAccess()
{
    serveController(false);
}

QCanBusDevice::CanBusStatus SocketCanBackend::readBusStatus() const
{
    LinkInfo info;
    if (queryLink(interfaceIndex, &info) != 0)
        return QCanBusDevice::CanBusStatus::Unknown;
    switch (info.canState) {
    case CAN_STATE_ERROR_ACTIVE:
        return QCanBusDevice::CanBusStatus::Good;
    case CAN_STATE_ERROR_WARNING:
        return QCanBusDevice::CanBusStatus::Warning;
    case CAN_STATE_ERROR_PASSIVE:
        return QCanBusDevice::CanBusStatus::Error;
    case CAN_STATE_BUS_OFF:
        return QCanBusDevice::CanBusStatus::BusOff;
    default:
        return QCanBusDevice::CanBusStatus::Unknown;
    }
}

void SocketCanBackend::restartController()
{
    int error = restartLink(interfaceIndex);
    if (error == EOPNOTSUPP) {
        // A driver without a restart (slcan): down and up again returns it to error-active.
        error = setLinkUp(interfaceIndex, false);
        if (error == 0)
            error = setLinkUp(interfaceIndex, true);
        // Going down told this socket ENETDOWN; it is the reset's doing, not the next
        // write's error.
        int pending = 0;
        socklen_t length = sizeof(pending);
        ::getsockopt(fd(), SOL_SOCKET, SO_ERROR, &pending, &length);
    }
    if (error != 0)
        setError(qt_error_string(error), QCanBusDevice::ConfigurationError);
}

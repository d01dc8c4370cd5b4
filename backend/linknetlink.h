// SPDX-License-Identifier: MIT
#ifndef LINKNETLINK_H
#define LINKNETLINK_H

#include <QtCore/qbytearray.h>
#include <QtCore/qvector.h>

#include <linux/can/netlink.h>
#include <linux/rtnetlink.h>

#include <optional>
#include <vector>

// Requests about network links to the kernel's routing netlink, as `ip link` makes them, and
// what the kernel answers. It knows nothing of devices: it takes and returns plain values, and
// every call returns 0 or the errno of the failure.

// A CAN controller's parameters as rtnetlink carries them in IFLA_INFO_DATA of the kind "can":
// what the kernel reports of a link, and what a change asks of it. A field left unset was not
// reported, or is not to be changed.
struct CanParameters
{
    std::optional<quint32> bitRate;
    std::optional<quint32> dataBitRate;
    // The sample point of each phase in tenths of a percent (875: 87.5%), sent with its rate;
    // unset in a change, the kernel chooses it.
    std::optional<quint32> samplePoint;
    std::optional<quint32> dataSamplePoint;
    // The CAN_CTRLMODE_* flags named in controlModeMask, with their values in controlModeFlags.
    // A link as the kernel reports it names them all.
    quint32 controlModeMask = 0;
    quint32 controlModeFlags = 0;
    // The bus termination in ohms (0: off).
    std::optional<quint16> termination;
    // The automatic restart after bus-off, in ms (0: off).
    std::optional<quint32> restartMs;

    quint32 controlModes() const { return controlModeFlags & controlModeMask; }
    void setControlModes(quint32 mask, quint32 flags)
    {
        controlModeMask |= mask;
        controlModeFlags = (controlModeFlags & ~mask) | (flags & mask);
    }
    // The other's fields over this one's.
    void merge(const CanParameters &other);
    bool isEmpty() const
    {
        return !bitRate && !dataBitRate && !samplePoint && !dataSamplePoint && controlModeMask == 0 && !termination
                && !restartMs;
    }
    // The kernel takes all but the termination only while the link is down.
    bool needsLinkDown() const
    {
        return bitRate || dataBitRate || samplePoint || dataSamplePoint || controlModeMask != 0 || restartMs;
    }
};

// What the kernel says of a link, in a query's answer, a dump or an announcement of a change.
struct LinkInfo
{
    int ifindex = 0;
    // IFF_UP of the link's flags, and IFF_ECHO: its driver hands each frame back once it has
    // been sent.
    bool up = false;
    bool echo = false;
    // The link's name (IFLA_IFNAME), in the kernel's bytes.
    QByteArray name;
    // Its alias (IFLA_IFALIAS), in the kernel's bytes up to the first NUL; empty for none.
    QByteArray alias;
    // "can" for a CAN controller, "vcan", ...; empty for a link without a kind.
    QByteArray kind;
    // A controller's IFLA_CAN_STATE (CAN_STATE_*).
    std::optional<quint32> canState;
    // Its error counters (IFLA_CAN_BERR_COUNTER), where the driver reports them.
    std::optional<can_berr_counter> errorCounters;
    // The controller's parameters as it runs.
    CanParameters can;
    // The CAN_CTRLMODE_* flags the controller supports, where the kernel says.
    std::optional<quint32> supportedControlModes;
    // The fixed rates a driver without computed timing takes (empty when it has none).
    QVector<quint32> fixedBitRates;
    QVector<quint32> fixedDataBitRates;
    // The limits within which the kernel computes a timing from a rate, with the controller's
    // clock (0 when unreported).
    std::optional<can_bittiming_const> timingLimits;
    std::optional<can_bittiming_const> dataTimingLimits;
    quint32 clockHz = 0;
    // The termination values the controller takes; empty where it has no switchable one.
    QVector<quint16> terminationValues;

    bool isCanController() const { return kind == "can"; }
};

// Reads a link's header and attributes, as an RTM_NEWLINK carries them after its nlmsghdr (an
// ifinfomsg, then its attributes), in one pass. False when they are too short to be one.
bool parseLink(const char *data, int length, LinkInfo *info);

// NLMSG_OK with the length as the signed count of bytes left that NLMSG_NEXT keeps.
inline bool messageFits(const nlmsghdr *message, int length)
{
    return length >= int(sizeof(nlmsghdr)) && message->nlmsg_len >= sizeof(nlmsghdr)
            && message->nlmsg_len <= quint32(length);
}

// One NETLINK_ROUTE socket for a run of requests, each answered before the next is sent. The
// kernel handles a change in the call itself (a driver may hold it there); its answer is then
// waited for at most 100 ms. The socket is opened with the first request of a run, and closed
// at its end (close()) or with the object.
class RouteSocket
{
public:
    RouteSocket() = default;
    ~RouteSocket();
    RouteSocket(const RouteSocket &) = delete;
    RouteSocket &operator=(const RouteSocket &) = delete;

    void close();

    int queryLink(int ifindex, LinkInfo *info);
    // Every link of the namespace, in one dump.
    int dumpLinks(std::vector<LinkInfo> *links);
    int setLinkUp(int ifindex, bool up);
    // Sends the parameters that are set, as `ip link set DEV type can ...` does.
    int changeLink(int ifindex, const CanParameters &change);
    // Takes the link down, sends the change (when it is not empty), and brings the link up again,
    // also after a change the kernel refused: the errno of the down or the change, and that of the
    // up in upError.
    int changeLinkWhileDown(int ifindex, const CanParameters &change, int *upError);
    // Asks the controller to leave bus-off, as `ip link set DEV type can restart` does:
    // EOPNOTSUPP from a driver that has no restart, EBUSY from a controller not in bus-off,
    // EINVAL on a link that is down.
    int restartLink(int ifindex);
    // Whether the driver can restart a controller from bus-off, asked without changing
    // anything: 0 when it can, EOPNOTSUPP when it cannot, else the errno that left it unknown
    // (EPERM without CAP_NET_ADMIN). The kernel checks for a restart before it looks at the
    // link's state: on a link that is up, a restart delay is refused with EBUSY (only a link
    // that is down takes one); on a link that is down, a restart with EINVAL (only a link that
    // is up restarts). Neither asks a controller in bus-off to restart.
    int probeRestart(int ifindex, bool up);

private:
    // Sends the request and waits for its answer: the RTM_NEWLINK messages of a query or a
    // dump (into links), or the acknowledgement of a change.
    int exchange(QByteArray request, std::vector<LinkInfo> *links);

    int fd = -1;
    quint32 sequence = 0;
};

#endif

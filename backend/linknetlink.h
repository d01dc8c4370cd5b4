// SPDX-License-Identifier: MIT
#ifndef LINKNETLINK_H
#define LINKNETLINK_H

#include <QtCore/qbytearray.h>
#include <QtCore/qvector.h>

#include <linux/can/netlink.h>
#include <linux/rtnetlink.h>

// Requests about one network link to the kernel's routing netlink, as `ip link` makes them,
// and what the kernel answers. Every function returns 0 or the errno of the failure.

// A request built in place: the header, the interface, then attributes, nested ones included.
class LinkRequest
{
public:
    LinkRequest(quint16 type, quint16 flags, int ifindex);
    ifinfomsg *link();

    // Opens an attribute; its length is set when closeNested gets the returned offset.
    int openNested(quint16 type) { return addAttribute(type, nullptr, 0); }
    void closeNested(int offset);
    int addAttribute(quint16 type, const void *data, int length);
    // Opens IFLA_LINKINFO with the kind "can" and its IFLA_INFO_DATA: the attributes added
    // next are a CAN controller's (IFLA_CAN_*); closeCanData ends both.
    void openCanData();
    void closeCanData();
    const QByteArray &finished();

private:
    void append(const void *data, int length);
    QByteArray bytes;
    int infoOffset = -1;
    int dataOffset = -1;
};

// NLMSG_OK with the length as the signed count of bytes left that NLMSG_NEXT keeps.
inline bool messageFits(const nlmsghdr *message, int length)
{
    return length >= int(sizeof(nlmsghdr)) && message->nlmsg_len >= sizeof(nlmsghdr)
            && message->nlmsg_len <= quint32(length);
}

// Sends one request and waits for the kernel's answer to it: the RTM_NEWLINK of a query, or
// the acknowledgement of a change. The kernel handles a change in the call itself (a driver
// may hold it there); the answer is then waited for at most 100 ms.
int exchangeWithKernel(const QByteArray &request, QByteArray *answer);

// What the kernel says of a link, in a query's answer or in an announcement of a change.
struct LinkInfo
{
    int ifindex = 0;
    // IFF_UP of the link's flags, the flags themselves, and its IF_OPER_* state (the
    // carrier: IF_OPER_UP, IF_OPER_DOWN while down or without carrier, ...).
    bool up = false;
    quint32 flags = 0;
    int operState = -1;
    // The link's name (IFLA_IFNAME), in the kernel's bytes.
    QByteArray name;
    // "can" for a CAN controller, "vcan", ...; empty for a link without a kind.
    QByteArray kind;
    // A controller's IFLA_CAN_STATE, or -1.
    int canState = -1;
    // The controller's bit rates, 0 when it reports none; its CAN_CTRLMODE_* flags, those it
    // supports (supportedKnown: the kernel said), and the fixed rates a driver without
    // computed timing takes (empty when it has none).
    quint32 bitRate = 0;
    quint32 dataBitRate = 0;
    quint32 controlMode = 0;
    quint32 supportedControlModes = 0;
    bool supportedKnown = false;
    QVector<quint32> fixedBitRates;
    QVector<quint32> fixedDataBitRates;
    // The whole bit timing of each phase as the kernel reports it (zero where it reports
    // none), and the limits within which the kernel computes a timing from a rate, with the
    // controller's clock (hasTimingLimits, hasDataTimingLimits: the kernel reported them).
    can_bittiming bitTiming = {};
    can_bittiming dataBitTiming = {};
    can_bittiming_const timingLimits = {};
    can_bittiming_const dataTimingLimits = {};
    bool hasTimingLimits = false;
    bool hasDataTimingLimits = false;
    quint32 clockHz = 0;
    // The highest rate the transceiver takes, 0 when unreported.
    quint32 bitRateMax = 0;
    // The bus termination in ohms (0: off or unreported) and the automatic restart after
    // bus-off in ms (0: off).
    quint16 termination = 0;
    quint32 restartMs = 0;
    // The termination values the controller takes; empty where it has no switchable
    // termination.
    QVector<quint16> terminationValues;
};

// Reads a link's header and attributes, as an RTM_NEWLINK carries them after its nlmsghdr:
// an ifinfomsg, then its attributes. False when they are too short to be one.
bool parseLink(const char *data, int length, LinkInfo *info);

// Settings of a CAN controller that go to the kernel in one request: what is set here, and
// nothing else. ctrlModeMask names the CAN_CTRLMODE_* flags to set, ctrlModeFlags their values.
struct LinkChange
{
    quint32 bitRate = 0;
    quint32 dataBitRate = 0;
    quint32 ctrlModeMask = 0;
    quint32 ctrlModeFlags = 0;
    bool setTermination = false;
    quint16 termination = 0;
    bool setRestartMs = false;
    quint32 restartMs = 0;

    bool isEmpty() const
    {
        return bitRate == 0 && dataBitRate == 0 && ctrlModeMask == 0 && !setTermination && !setRestartMs;
    }
    // The kernel takes all but the termination only while the link is down.
    bool needsLinkDown() const
    {
        return bitRate != 0 || dataBitRate != 0 || ctrlModeMask != 0 || setRestartMs;
    }
    void setControlMode(quint32 mask, quint32 flags)
    {
        ctrlModeMask |= mask;
        ctrlModeFlags = (ctrlModeFlags & ~mask) | (flags & mask);
    }
    // The other's settings over this one's.
    void merge(const LinkChange &other);
};

// The RTM_NEWLINK request of a change, as `ip link set DEV type can ...` makes it.
QByteArray linkChangeRequest(int ifindex, const LinkChange &change);

int queryLink(int ifindex, LinkInfo *info);
int setLinkUp(int ifindex, bool up);
// Asks the controller to leave bus-off, as `ip link set DEV type can restart` does:
// EOPNOTSUPP from a driver that has no restart, EBUSY from a controller not in bus-off.
int restartLink(int ifindex);

#endif

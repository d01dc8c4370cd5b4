// SPDX-License-Identifier: MIT
// The kernel stand-in: CAN raw sockets for a host whose kernel has none, preloaded in front
// of libc. It models Linux 6.1 (net/can/raw.c, net/can/af_can.c, net/core/sock.c,
// drivers/net/can/vcan.c) for the calls listed in canstub.h. Every other descriptor and
// every other kind of socket goes to libc.
//
// Each stand-in socket is one end of an AF_UNIX SOCK_SEQPACKET pair: the application holds
// that end, a real descriptor that poll() and QSocketNotifier can watch, and the stand-in
// keeps the other end (the "kernel end") to queue what the kernel would deliver. Each queued
// message is a RecordHeader followed by the record; receives strip the header. The other
// direction carries only the filler that makes a blocked socket unwritable.
//
// The processes that load it make their socket calls from one thread, so it has no lock.

#include "canstub.h"

// glibc's before the kernel's, which then leaves out what glibc has.
#include <net/if.h>

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <linux/capability.h>
#include <linux/ethtool.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/net_tstamp.h>
#include <linux/netlink.h>
#include <sys/un.h>
#include <linux/unix_diag.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/time_types.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#define CANSTUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// raw.c's RAW_MIN_NAMELEN: family and interface index. bind() accepts any length from here
// on, and recvmsg() reports this length for the sender's address.
constexpr socklen_t rawMinNameLength = offsetof(sockaddr_can, can_ifindex) + sizeof(int);
constexpr size_t maxInjectedSize = 4096;
constexpr int kernelEndSendBuffer = 4 * 1024 * 1024;
// SOCK_MIN_SNDBUF of Linux 6.1 on x86_64: twice 2048 bytes and a cache-aligned sk_buff.
constexpr int minSendBuffer = 2 * (2048 + 256);
// SOCK_MIN_RCVBUF of Linux 6.1 on x86_64: 2048 bytes and a cache-aligned sk_buff.
constexpr int minReceiveBuffer = 2048 + 256;
// What a CAN frame's buffer charges to the receive buffer of each socket that queues it (its
// truesize in Linux 6.1 on x86_64, classic or CAN FD alike).
constexpr int recordCharge = 768;
// SK_DEFAULT_STAMP: a socket's sk_stamp before anything was written there.
constexpr std::int64_t noStamp = -1;

// What precedes each record on the kernel end.
struct RecordHeader
{
    std::int32_t wakeUp;    // 1: no record; only makes the application end readable
    std::int32_t msgFlags;  // what recvmsg reports in msg_flags
    std::int32_t ifindex;   // the interface the record came from
    std::uint32_t dropCount; // the socket's drop counter when it was queued (SO_RXQ_OVFL), or 0
    std::int64_t stamp;     // reception time in microseconds since the epoch; 0: unstamped
    std::int64_t hardwareStamp; // the controller's time (skb_hwtstamps), in microseconds; 0: none
};

struct Libc
{
    int (*socket)(int, int, int);
    int (*ioctl)(int, unsigned long, ...);
    int (*bind)(int, const sockaddr *, socklen_t);
    int (*setsockopt)(int, int, int, const void *, socklen_t);
    int (*getsockopt)(int, int, int, void *, socklen_t *);
    ssize_t (*write)(int, const void *, size_t);
    ssize_t (*recvmsg)(int, msghdr *, int);
    int (*recvmmsg)(int, mmsghdr *, unsigned int, int, timespec *);
    int (*close)(int);
    ssize_t (*sendto)(int, const void *, size_t, int, const sockaddr *, socklen_t);
    ssize_t (*recvfrom)(int, void *, size_t, int, sockaddr *, socklen_t *);
    ssize_t (*recv)(int, void *, size_t, int);
};

template<typename F>
void resolve(F *function, const char *name)
{
    *function = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    if (!*function) {
        std::fprintf(stderr, "canstub: libc has no %s\n", name);
        std::abort();
    }
}

const Libc &libc()
{
    static const Libc functions = [] {
        Libc f;
        resolve(&f.socket, "socket");
        resolve(&f.ioctl, "ioctl");
        resolve(&f.bind, "bind");
        resolve(&f.setsockopt, "setsockopt");
        resolve(&f.getsockopt, "getsockopt");
        resolve(&f.write, "write");
        resolve(&f.recvmsg, "recvmsg");
        resolve(&f.recvmmsg, "recvmmsg");
        resolve(&f.close, "close");
        resolve(&f.sendto, "sendto");
        resolve(&f.recvfrom, "recvfrom");
        resolve(&f.recv, "recv");
        return f;
    }();
    return functions;
}

// A frame an echoing controller took and has not sent: its record (as delivered) and who
// wrote it, for the echo.
struct HeldFrame
{
    std::vector<unsigned char> record;
    long sender = 0;      // RawSocket::id
    bool loopback = true; // CAN_RAW_LOOPBACK of the writer: an echo at all
};

struct Interface
{
    std::string name;
    int index = 0;
    int mtu = CAN_MTU;
    bool up = false;
    // The hardware flags ETHTOOL_GET_TS_INFO reports: the driver stamps received frames in
    // hardware with all three.
    unsigned int hardwareStampFlags = 0;
    std::vector<std::vector<unsigned char>> written;
    // A CAN controller (canstub_set_controller): its link kind is "can", else "vcan".
    bool controller = false;
    int canState = CAN_STATE_ERROR_ACTIVE;
    std::uint32_t bitRate = 0;
    bool canRestart = false;
    // IFLA_CAN_CTRLMODE's flags and IFLA_CAN_RESTART_MS.
    std::uint32_t controlMode = 0;
    std::uint32_t restartMs = 0;
    // How often the link went down (RTM_NEWLINK without IFF_UP while up), and how often its
    // controller was restarted from bus-off (IFLA_CAN_RESTART taken).
    long downs = 0;
    long restarts = 0;
    // The driver's own bit timing (canstub_set_controller_timing); 0: the rate asked runs.
    std::uint32_t clockHz = 0;
    std::uint32_t quanta = 0;
    // The controller's bit timing as the kernel computed it (bitrate only when not computed).
    can_bittiming timing = {};
    // The driver echoes (IFF_ECHO): the controller's transmit buffers, and whether it holds them.
    bool echo = false;
    bool holding = false;
    canstub_tx_order order = CANSTUB_TX_AS_WRITTEN;
    std::vector<HeldFrame> held;
    // Frames taken in bus-off, never to be sent: they keep the driver's slots until a restart.
    long lost = 0;
    // The controller's error counters, and whether its driver reports them on the link.
    std::uint32_t txErrors = 0;
    std::uint32_t rxErrors = 0;
    bool countersReported = true;
    // dev_set_alias(): the bytes as set; shown up to the first NUL.
    std::string alias;
};

// The state of one raw socket, as raw.c's struct raw_sock and its struct sock keep it.
struct RawSocket
{
    int appFd = -1;
    int kernelFd = -1;

    std::vector<can_filter> filters { can_filter { 0, 0 } };
    can_err_mask_t errMask = 0;
    int loopback = 1;
    int recvOwnMsgs = 0;
    int fdFrames = 0;
    int joinFilters = 0;
    bool bound = false;
    int ifindex = 0;

    // sk_err: reported once by the next receive or send, before anything else.
    int pendingError = 0;
    // SOCK_TIMESTAMP: the socket has asked for time stamps (SIOCGSTAMP or SO_TIMESTAMP), and
    // each receive writes the record's reception time into sk_stamp.
    bool stampsWanted = false;
    // SOCK_RCVTSTAMP and SOCK_TSTAMP_NEW: each receive hands the reception time over in a
    // control message instead, and leaves sk_stamp alone.
    bool stampMessages = false;
    bool newStampMessages = false;
    std::int64_t stamp = noStamp;   // sk_stamp, in microseconds
    // sk_tsflags: SO_TIMESTAMPING's SOF_TIMESTAMPING_* bits.
    int stampingFlags = 0;
    int sendBuffer = 0;             // sk_sndbuf
    int receiveBuffer = 0;          // sk_rcvbuf
    // Records queued and not received yet: sk_rmem_alloc is that many recordCharge.
    int queuedRecords = 0;
    // sk_drops: frames dropped for a full receive buffer, wrapping around at 2^32.
    std::uint32_t drops = 0;
    // SOCK_RXQ_OVFL: records carry the drop counter, and receives attach it.
    bool dropCounts = false;
    // While not 0, what every write fails with (canstub_block_tx).
    int txBlocked = 0;
    // When the writes that the hold refused were made, in microseconds (CLOCK_MONOTONIC).
    std::vector<std::int64_t> refusedWrites;
    // recvmsg and recvmmsg calls, one each whatever it returned.
    long receiveCalls = 0;
    // Tells the socket from one made later with the same descriptor (an echo's sender).
    long id = 0;
    // Own frames (MSG_CONFIRM) still to be dropped as by a full receive buffer.
    unsigned int ownDrops = 0;
};

struct Model
{
    std::vector<Interface> interfaces;
    std::map<int, RawSocket> sockets;   // by application descriptor
    int faults[CANSTUB_CALL_COUNT] = {};
    // Calls of that kind that still succeed before its fault strikes (canstub_fail_later).
    unsigned int faultSkips[CANSTUB_CALL_COUNT] = {};
    // netstamp_needed: Linux stamps frames at reception only once some socket has asked
    // for time stamps; until then a frame carries none.
    bool timeStamping = false;
    // Once a controller is declared, the process's rtnetlink sockets are the stand-in's:
    // application end -> kernel end of an AF_UNIX datagram pair.
    bool linksModelled = false;
    // RTM_NEWLINK requests are dropped unanswered (canstub_hold_link_changes).
    bool linkChangesHeld = false;
    std::map<int, int> netlinkSockets;
    // The multicast groups each is bound to (RTMGRP_LINK: announcements of link changes).
    std::map<int, unsigned int> netlinkGroups;
    long lastSocketId = 0;
    // The process's socket diagnostics sockets (NETLINK_SOCK_DIAG), whose answers list the
    // records of controller modes as this process's alone (ownModesNames()).
    std::set<int> diagnosticsSockets;
};

// Never destroyed: descriptors may be closed by other libraries' exit handlers.
Model &model()
{
    static Model *const instance = new Model;
    return *instance;
}

RawSocket *standIn(int fd)
{
    Model &m = model();
    const auto it = m.sockets.find(fd);
    return it == m.sockets.end() ? nullptr : &it->second;
}

int fail(int errnum)
{
    errno = errnum;
    return -1;
}

// Success leaves errno as the caller had it, as the kernel does.
template<typename T>
T keepErrnoOnSuccess(int savedErrno, T result)
{
    if (result >= 0)
        errno = savedErrno;
    return result;
}

bool takeFault(canstub_call call, int *errnum)
{
    Model &m = model();
    if (m.faults[call] == 0)
        return false;
    if (m.faultSkips[call] > 0) {
        --m.faultSkips[call];
        return false;
    }
    *errnum = m.faults[call];
    m.faults[call] = 0;
    return true;
}

Interface *interfaceByIndex(int index)
{
    for (Interface &i : model().interfaces) {
        if (i.index == index)
            return &i;
    }
    return nullptr;
}

Interface *interfaceByName(const char *name)
{
    for (Interface &i : model().interfaces) {
        if (i.name == name)
            return &i;
    }
    return nullptr;
}

std::int64_t monotonicNow()
{
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

std::int64_t now()
{
    timeval t;
    ::gettimeofday(&t, nullptr);
    return std::int64_t(t.tv_sec) * 1000000 + t.tv_usec;
}

int sysctlValue(const char *path, int fallback)
{
    int value = fallback;
    if (std::FILE *file = std::fopen(path, "re")) {
        if (std::fscanf(file, "%d", &value) != 1)
            value = fallback;
        std::fclose(file);
    }
    return value;
}

enum class Bound { Kept, Bypassed };

// Queues one message on the socket's kernel end. A record is dropped and counted, as
// __sock_queue_rcv_skb() does, when the receive buffer is charged to its size or beyond
// (unless the bound is bypassed), or when the kernel end has no room left. A wake-up carries
// no record and is neither charged nor counted.
bool queue(RawSocket &s, int msgFlags, int ifindex, const void *record, size_t size,
           bool wakeUp = false, Bound bound = Bound::Kept, std::int64_t hardwareStamp = 0)
{
    if (!wakeUp && bound == Bound::Kept
            && std::int64_t(s.queuedRecords) * recordCharge >= s.receiveBuffer) {
        ++s.drops;
        return false;
    }
    RecordHeader header = {};
    header.wakeUp = wakeUp ? 1 : 0;
    header.msgFlags = msgFlags;
    header.ifindex = ifindex;
    header.dropCount = s.dropCounts && !wakeUp ? s.drops : 0;
    header.stamp = model().timeStamping ? now() : 0;
    header.hardwareStamp = hardwareStamp;
    iovec parts[2] = { { &header, sizeof(header) }, { const_cast<void *>(record), size } };
    msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = size > 0 ? 2 : 1;
    if (::sendmsg(s.kernelFd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        if (!wakeUp && bound == Bound::Kept)
            ++s.drops;
        return false;
    }
    if (!wakeUp)
        ++s.queuedRecords;
    return true;
}

// Sets sk_err and, as sk_error_report() wakes poll() with POLLERR, makes the application end
// readable with a wake-up message that receives skip.
void raiseError(RawSocket &s, int errnum)
{
    s.pendingError = errnum;
    queue(s, 0, 0, nullptr, 0, true);
}

// sock_error(): takes sk_err; its wake-up goes with it when nothing was queued after it.
bool takePendingError(RawSocket &s, int *errnum)
{
    if (s.pendingError == 0)
        return false;
    *errnum = s.pendingError;
    s.pendingError = 0;
    RecordHeader header = {};
    const ssize_t n = ::recv(s.appFd, &header, sizeof(header), MSG_PEEK | MSG_DONTWAIT);
    if (n == ssize_t(sizeof(header)) && header.wakeUp)
        ::recv(s.appFd, &header, sizeof(header), MSG_DONTWAIT);
    return true;
}

// A full send buffer on the application end: poll() stops reporting POLLOUT there until
// the filler is taken off the kernel end again.
void fillSendDirection(const RawSocket &s)
{
    static const char filler[4096] = {};
    for (const size_t size : { sizeof(filler), size_t(1) }) {
        while (::send(s.appFd, filler, size, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
        }
    }
}

void unblockTx(RawSocket &s)
{
    if (s.txBlocked == EAGAIN) {
        char buffer[4096];
        while (::recv(s.kernelFd, buffer, sizeof(buffer), MSG_DONTWAIT) >= 0) {
        }
    }
    s.txBlocked = 0;
}

// raw_notify(NETDEV_UNREGISTER): the sockets bound to the interface lose the binding and
// their filters, and learn ENODEV. Sockets on "all interfaces" see nothing.
void unregisterInterface(int index)
{
    for (auto &entry : model().sockets) {
        RawSocket &s = entry.second;
        if (!s.bound || s.ifindex != index)
            continue;
        s.bound = false;
        s.ifindex = 0;
        s.filters.clear();
        raiseError(s, ENODEV);
    }
}

// af_can.c: how many of the socket's receive-list entries match the frame. raw.c registers one
// entry per filter and, when the error mask is not 0, one for the error mask. can_rcv_list_find()
// sorts them: a mask with CAN_ERR_FLAG goes to the error list with the mask reduced to
// CAN_ERR_MASK; otherwise a mask with CAN_EFF_FLAG on an identifier without it is reduced to
// "SFF only" and the identifier is masked. can_rcv_filter() checks error frames against the
// error list only, and other frames against the other lists only.
int matchingEntries(const RawSocket &s, canid_t id)
{
    int matches = 0;
    if (id & CAN_ERR_FLAG) {
        if (s.errMask != 0 && (id & s.errMask) != 0)
            ++matches;
        for (const can_filter &f : s.filters) {
            if ((f.can_mask & CAN_ERR_FLAG) && (id & f.can_mask & CAN_ERR_MASK) != 0)
                ++matches;
        }
        return matches;
    }
    for (const can_filter &f : s.filters) {
        canid_t mask = f.can_mask;
        if (mask & CAN_ERR_FLAG)
            continue;
        const bool inverted = f.can_id & CAN_INV_FILTER;
        if ((mask & CAN_EFF_FLAG) && !(f.can_id & CAN_EFF_FLAG))
            mask &= CAN_SFF_MASK | CAN_EFF_FLAG | CAN_RTR_FLAG;
        const canid_t filterId = f.can_id & mask;
        if (((id & mask) == filterId) != inverted)
            ++matches;
    }
    return matches;
}

// raw_rcv() runs once per matching entry: it drops the socket's own frames unless
// CAN_RAW_RECV_OWN_MSGS is on and CAN FD frames unless CAN_RAW_FD_FRAMES is on, and queues one
// copy for the first entry only. With CAN_RAW_JOIN_FILTERS on and more than one filter it
// waits instead until as many entries as there are filters have matched, and queues a copy for
// that one and for every later one.
int copiesToQueue(const RawSocket &s, canid_t id, size_t size, bool own)
{
    if (own && !s.recvOwnMsgs)
        return 0;
    if (!s.fdFrames && size != CAN_MTU)
        return 0;
    const int matches = matchingEntries(s, id);
    const int filterCount = int(s.filters.size());
    int copies = 0;
    for (int call = 1; call <= matches; ++call) {
        if (call == 1) {
            if (!(s.joinFilters && filterCount > 1))
                ++copies;
        } else if (s.joinFilters && call >= filterCount) {
            ++copies;
        }
    }
    return copies;
}

// can_send() with loopback: vcan has no IFF_ECHO, so af_can.c loops the frame back itself to
// every socket on the interface and on "all interfaces"; a driver with IFF_ECHO does the same
// when its controller has sent the frame (sender null: the socket is gone). Every frame sent
// from a socket has MSG_DONTROUTE; the sender's own copy also has MSG_CONFIRM.
void loopBack(const RawSocket *sender, const Interface &interface, const unsigned char *record,
              size_t size)
{
    canid_t id;
    std::memcpy(&id, record, sizeof(id));
    for (auto &entry : model().sockets) {
        RawSocket &receiver = entry.second;
        if (!receiver.bound || (receiver.ifindex != 0 && receiver.ifindex != interface.index))
            continue;
        const bool own = &receiver == sender;
        const int flags = MSG_DONTROUTE | (own ? MSG_CONFIRM : 0);
        for (int copies = copiesToQueue(receiver, id, size, own); copies > 0; --copies) {
            if (own && receiver.ownDrops > 0) {
                --receiver.ownDrops;
                ++receiver.drops;
                continue;
            }
            queue(receiver, flags, interface.index, record, size);
        }
    }
}

// ---- an echoing controller (IFF_ECHO): its transmit buffers, error counters, error frames ----

// Frames an echoing driver takes that its controller has not sent, as the guest's gs_usb:
// ten in its transmit slots, ten in the queue (txqueuelen 10), and one that the queue dequeued
// and put back when the driver turned it away.
constexpr size_t controllerRoom = 21;
// ISO 11898-1's fault confinement: 8 up for an error while transmitting, 1 down for a frame
// sent; the warning, passive and bus-off levels.
constexpr std::uint32_t transmitErrorStep = 8;
constexpr std::uint32_t warningLevel = 96;
constexpr std::uint32_t passiveLevel = 128;
constexpr std::uint32_t busOffLevel = 256;

RawSocket *socketById(long id)
{
    for (auto &entry : model().sockets) {
        if (entry.second.id == id)
            return &entry.second;
    }
    return nullptr;
}

int levelOf(std::uint32_t rx, std::uint32_t tx)
{
    if (tx >= busOffLevel)
        return CAN_STATE_BUS_OFF;
    if (tx >= passiveLevel || rx >= passiveLevel)
        return CAN_STATE_ERROR_PASSIVE;
    if (tx >= warningLevel || rx >= warningLevel)
        return CAN_STATE_ERROR_WARNING;
    return CAN_STATE_ERROR_ACTIVE;
}

// A controller's error frame, as the driver's netif_rx() delivers it: to every socket on the
// interface or on "all interfaces" that takes it (error mask or filters), with neither
// MSG_DONTROUTE nor MSG_CONFIRM. It carries the counters (CAN_ERR_CNT) and, for a state, what
// Linux's can_change_state() puts there: the controller class with the side at that level,
// or the bus-off class.
void deliverErrorFrame(const Interface &interface, canid_t classes, int state)
{
    can_frame frame = {};
    frame.can_id = CAN_ERR_FLAG | CAN_ERR_CNT | classes;
    frame.len = CAN_ERR_DLC;
    const std::uint32_t tx = interface.txErrors, rx = interface.rxErrors;
    frame.data[6] = std::uint8_t(std::min<std::uint32_t>(tx, 255));
    frame.data[7] = std::uint8_t(std::min<std::uint32_t>(rx, 255));
    switch (state) {
    case CAN_STATE_ERROR_ACTIVE:
        frame.can_id |= CAN_ERR_CRTL;
        frame.data[1] = CAN_ERR_CRTL_ACTIVE;
        break;
    case CAN_STATE_ERROR_WARNING:
        frame.can_id |= CAN_ERR_CRTL;
        frame.data[1] = (tx >= warningLevel ? CAN_ERR_CRTL_TX_WARNING : 0)
                | (rx >= warningLevel || tx < warningLevel ? CAN_ERR_CRTL_RX_WARNING : 0);
        break;
    case CAN_STATE_ERROR_PASSIVE:
        frame.can_id |= CAN_ERR_CRTL;
        frame.data[1] = (tx >= passiveLevel ? CAN_ERR_CRTL_TX_PASSIVE : 0)
                | (rx >= passiveLevel || tx < passiveLevel ? CAN_ERR_CRTL_RX_PASSIVE : 0);
        break;
    case CAN_STATE_BUS_OFF:
        frame.can_id |= CAN_ERR_BUSOFF;
        break;
    default:
        break;
    }
    for (auto &entry : model().sockets) {
        RawSocket &receiver = entry.second;
        if (!receiver.bound || (receiver.ifindex != 0 && receiver.ifindex != interface.index))
            continue;
        for (int copies = copiesToQueue(receiver, frame.can_id, CAN_MTU, false); copies > 0; --copies)
            queue(receiver, 0, interface.index, &frame, CAN_MTU);
    }
}

// The controller stops (down, a restart, echo turned off): what it held is dropped, never
// echoed, and the driver's slots are free again (can_flush_echo_skb()).
void flushController(Interface &interface)
{
    interface.held.clear();
    interface.lost = 0;
}

// New counters (canstub_set_error_counters()): where they take the controller to another
// level it takes that state and reports it; classes are added to that frame, or sent alone
// when not 0 (an error that did not change the state). Bus-off drops what is held: the
// adapter took it and never sends it, so its slots stay taken.
void setCounters(Interface &interface, std::uint32_t rx, std::uint32_t tx, canid_t classes)
{
    const int before = levelOf(interface.rxErrors, interface.txErrors);
    const int after = levelOf(rx, tx);
    interface.rxErrors = rx;
    interface.txErrors = tx;
    if (before == after && classes == 0)
        return;
    if (before != after && interface.controller) {
        interface.canState = after;
        if (after == CAN_STATE_BUS_OFF) {
            interface.lost += long(interface.held.size());
            interface.held.clear();
        }
    }
    deliverErrorFrame(interface, classes, before != after ? after : -1);
}

// The frame the controller sends next: the first written, or the one that wins arbitration
// (lower wins: the 11 bits of the base identifier, the remote bit of a standard frame or the
// substitute bit of an extended one, the extension bit, the rest of the identifier, its
// remote bit).
size_t nextToSend(const Interface &interface)
{
    const auto place = [](const HeldFrame &frame) {
        canid_t id;
        std::memcpy(&id, frame.record.data(), sizeof(id));
        const std::uint64_t remote = (id & CAN_RTR_FLAG) ? 1 : 0;
        if (!(id & CAN_EFF_FLAG))
            return (std::uint64_t(id & CAN_SFF_MASK) << 21) | (remote << 20);
        const canid_t extended = id & CAN_EFF_MASK;
        return (std::uint64_t(extended >> 18) << 21) | (std::uint64_t(3) << 19)
                | (std::uint64_t(extended & 0x3ffff) << 1) | remote;
    };
    size_t next = 0;
    if (interface.order == CANSTUB_TX_BY_PRIORITY) {
        for (size_t i = 1; i < interface.held.size(); ++i) {
            if (place(interface.held[i]) < place(interface.held[next]))
                next = i;
        }
    }
    return next;
}

// The controller has sent a frame: the driver echoes it (can_get_echo_skb()) unless it was
// written without loopback, and the transmit error counter goes 1 down.
void sent(Interface &interface, const HeldFrame &frame)
{
    if (frame.loopback)
        loopBack(socketById(frame.sender), interface, frame.record.data(), frame.record.size());
    if (interface.txErrors > 0)
        setCounters(interface, interface.rxErrors, interface.txErrors - 1, 0);
}

// A write on an echoing interface: the controller takes the frame, sends it at once unless it
// holds its frames, and never sends it in bus-off. False when it has no room (ENOBUFS).
bool takeIntoController(RawSocket &s, Interface &interface, const unsigned char *record, size_t size)
{
    if (interface.held.size() + size_t(interface.lost) >= controllerRoom)
        return false;
    HeldFrame frame;
    frame.record.assign(record, record + size);
    frame.sender = s.id;
    frame.loopback = s.loopback != 0;
    if (interface.controller && interface.canState == CAN_STATE_BUS_OFF)
        ++interface.lost;
    else if (interface.holding)
        interface.held.push_back(std::move(frame));
    else
        sent(interface, frame);
    return true;
}

// put_cmsg(): as much of one control message as the room left in msg_control takes, after
// those written before it; what does not fit is cut and reported with MSG_CTRUNC.
// msg_controllen is what was written so far, and room what is left.
void putControlMessage(msghdr *message, size_t *room, int type, const void *data, size_t size)
{
    if (!message->msg_control || *room < sizeof(cmsghdr)) {
        message->msg_flags |= MSG_CTRUNC;
        return;
    }
    size_t length = CMSG_LEN(size);
    if (*room < length) {
        message->msg_flags |= MSG_CTRUNC;
        length = *room;
    }
    cmsghdr header = {};
    header.cmsg_level = SOL_SOCKET;
    header.cmsg_type = type;
    header.cmsg_len = length;
    auto *control = static_cast<unsigned char *>(message->msg_control) + message->msg_controllen;
    std::memcpy(control, &header, sizeof(header));
    std::memcpy(control + sizeof(header), data, length - sizeof(header));
    const size_t written = std::min<size_t>(CMSG_SPACE(size), *room);
    message->msg_controllen += written;
    *room -= written;
}

void stampingReceived(const RawSocket &s, std::int64_t recordStamp, std::int64_t hardwareStamp,
                      msghdr *message, size_t *controlRoom);

// __sock_recv_timestamp() and the sk_stamp of SIOCGSTAMP.
void stampReceived(RawSocket &s, std::int64_t recordStamp, std::int64_t hardwareStamp, msghdr *message,
                   size_t *controlRoom)
{
    // sock_recv_timestamp(): control messages where the socket asked for any, else sk_stamp.
    const bool messages = s.stampMessages || (s.stampingFlags & SOF_TIMESTAMPING_SOFTWARE)
            || (hardwareStamp != 0 && (s.stampingFlags & SOF_TIMESTAMPING_RAW_HARDWARE));
    if (!messages) {
        if (s.stampsWanted)
            s.stamp = recordStamp;
        else if (s.stamp == noStamp)
            s.stamp = 0;
        return;
    }
    if (s.stampMessages) {
        // __sock_recv_timestamp(): a record that came unstamped gets the time of now.
        if (recordStamp == 0)
            recordStamp = now();
        const std::int64_t t = recordStamp;
        if (s.newStampMessages) {
            const __kernel_sock_timeval value = { t / 1000000, t % 1000000 };
            putControlMessage(message, controlRoom, SO_TIMESTAMP_NEW, &value, sizeof(value));
        } else {
            const timeval value = { time_t(t / 1000000), suseconds_t(t % 1000000) };
            putControlMessage(message, controlRoom, SO_TIMESTAMP_OLD, &value, sizeof(value));
        }
    }
    stampingReceived(s, recordStamp, hardwareStamp, message, controlRoom);
}

// __sock_recv_timestamp() with SO_TIMESTAMPING: after SO_TIMESTAMP's message in the kernel,
// one SCM_TIMESTAMPING with the system's time in the first timespec (SOF_TIMESTAMPING_SOFTWARE)
// and the controller's in the third (SOF_TIMESTAMPING_RAW_HARDWARE), sent only when one of
// them is there; SOCK_TSTAMP_NEW decides its layout, as it does SO_TIMESTAMP's.
void stampingReceived(const RawSocket &s, std::int64_t recordStamp, std::int64_t hardwareStamp,
                      msghdr *message, size_t *controlRoom)
{
    __kernel_timespec times[3] = {};
    bool empty = true;
    if ((s.stampingFlags & SOF_TIMESTAMPING_SOFTWARE) && recordStamp != 0) {
        times[0] = { recordStamp / 1000000, (recordStamp % 1000000) * 1000 };
        empty = false;
    }
    if ((s.stampingFlags & SOF_TIMESTAMPING_RAW_HARDWARE) && hardwareStamp != 0) {
        times[2] = { hardwareStamp / 1000000, (hardwareStamp % 1000000) * 1000 };
        empty = false;
    }
    if (empty)
        return;
    static_assert(sizeof(timespec) == sizeof(__kernel_timespec), "a 64-bit system's timespec");
    putControlMessage(message, controlRoom, s.newStampMessages ? SO_TIMESTAMPING_NEW : SO_TIMESTAMPING_OLD,
                      times, sizeof(times));
}

// sock_recv_cmsgs() for one received record: its reception time, then the drop counter.
void controlReceived(RawSocket &s, const RecordHeader &record, msghdr *message, size_t controlRoom)
{
    if (!(record.msgFlags & CANSTUB_NO_TIMESTAMP))
        stampReceived(s, record.stamp, record.hardwareStamp, message, &controlRoom);
    // sock_recv_drops(): only a count other than 0, and only while the option is on. A record
    // injected with MSG_CTRUNC comes without it, as if put_cmsg() had found no room for it.
    if (s.dropCounts && record.dropCount != 0 && !(record.msgFlags & MSG_CTRUNC))
        putControlMessage(message, &controlRoom, SO_RXQ_OVFL, &record.dropCount, sizeof(record.dropCount));
}

// raw_recvmsg() of one record: its size, or -1 with errno.
ssize_t receive(RawSocket &s, msghdr *message, int flags)
{
    int errnum = 0;
    if (takeFault(CANSTUB_RECVMSG, &errnum) || takePendingError(s, &errnum))
        return fail(errnum);
    if (message->msg_iovlen > IOV_MAX)
        return fail(EMSGSIZE);
    if (message->msg_iovlen > 0 && !message->msg_iov)
        return fail(EFAULT);
    size_t capacity = 0;
    bool badBuffer = false;
    for (size_t i = 0; i < message->msg_iovlen; ++i) {
        badBuffer = badBuffer || (!message->msg_iov[i].iov_base && message->msg_iov[i].iov_len > 0);
        capacity += message->msg_iov[i].iov_len;
    }

    alignas(RecordHeader) unsigned char buffer[sizeof(RecordHeader) + maxInjectedSize];
    for (;;) {
        // Blocks unless the socket is non-blocking or MSG_DONTWAIT is given, as a reader waits
        // in the kernel.
        const ssize_t n = ::recv(s.appFd, buffer, sizeof(buffer), flags & (MSG_DONTWAIT | MSG_PEEK));
        if (n < 0)
            return -1;
        // Only when the kernel end is gone, which close() does together with this end.
        if (size_t(n) < sizeof(RecordHeader))
            return 0;
        RecordHeader header;
        std::memcpy(&header, buffer, sizeof(header));
        if (header.wakeUp) {
            if (flags & MSG_PEEK)
                ::recv(s.appFd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (takePendingError(s, &errnum))
                return fail(errnum);
            continue;
        }
        // The record is off the queue, and its charge off the receive buffer, also when
        // copying it out fails.
        if (!(flags & MSG_PEEK))
            --s.queuedRecords;
        if (badBuffer)
            return fail(EFAULT);

        const size_t recordSize = size_t(n) - sizeof(RecordHeader);
        const size_t copied = std::min(recordSize, capacity);
        size_t offset = 0;
        for (size_t i = 0; i < message->msg_iovlen && offset < copied; ++i) {
            const size_t part = std::min(message->msg_iov[i].iov_len, copied - offset);
            std::memcpy(message->msg_iov[i].iov_base, buffer + sizeof(RecordHeader) + offset, part);
            offset += part;
        }

        message->msg_flags = (flags & MSG_CMSG_CLOEXEC) | (header.msgFlags & ~CANSTUB_NO_TIMESTAMP)
                | (recordSize > capacity ? MSG_TRUNC : 0);
        if (message->msg_name) {
            sockaddr_can address = {};
            address.can_family = AF_CAN;
            address.can_ifindex = header.ifindex;
            std::memcpy(message->msg_name, &address,
                        std::min<size_t>(message->msg_namelen, rawMinNameLength));
            message->msg_namelen = rawMinNameLength;
        }
        const size_t controlRoom = message->msg_controllen;
        message->msg_controllen = 0;
        controlReceived(s, header, message, controlRoom);
        return ssize_t(copied);
    }
}

// raw_sendmsg() and can_send() for write().
ssize_t standInWrite(RawSocket &s, const void *buffer, size_t size)
{
    int errnum = 0;
    if (takeFault(CANSTUB_WRITE, &errnum))
        return fail(errnum);

    // A socket bound to "all interfaces" has no interface to send on either.
    Interface *interface = interfaceByIndex(s.bound ? s.ifindex : 0);
    if (!interface)
        return fail(ENXIO);
    // sock_alloc_send_skb() reports a pending socket error, then a full send buffer; only then
    // is the size looked at.
    if (takePendingError(s, &errnum))
        return fail(errnum);
    if (s.txBlocked == EAGAIN) {
        s.refusedWrites.push_back(monotonicNow());
        return fail(EAGAIN);
    }
    const bool fdAllowed = s.fdFrames && interface->mtu == CANFD_MTU;
    if (size != CAN_MTU && !(fdAllowed && size == CANFD_MTU))
        return fail(EINVAL);
    if (!buffer)
        return fail(EFAULT);
    const auto *record = static_cast<const unsigned char *>(buffer);
    const unsigned char length = record[offsetof(canfd_frame, len)];
    if (length > (size == CAN_MTU ? CAN_MAX_DLEN : CANFD_MAX_DLEN))
        return fail(EINVAL);
    if (!interface->up)
        return fail(ENETDOWN);
    // dev_queue_xmit() refused the frame: nothing goes out, nothing loops back.
    if (s.txBlocked == ENOBUFS) {
        s.refusedWrites.push_back(monotonicNow());
        return fail(ENOBUFS);
    }

    // Linux 6.1 marks every CAN FD frame it delivers with CANFD_FDF.
    unsigned char delivered[CANFD_MTU];
    std::memcpy(delivered, record, size);
    if (size == CANFD_MTU)
        delivered[offsetof(canfd_frame, flags)] |= CANFD_FDF;
    if (interface->echo) {
        if (!takeIntoController(s, *interface, delivered, size))
            return fail(ENOBUFS);
        interface->written.emplace_back(record, record + size);
        return ssize_t(size);
    }
    interface->written.emplace_back(record, record + size);
    if (s.loopback)
        loopBack(&s, *interface, delivered, size);
    return ssize_t(size);
}

// dev_ioctl() cuts the name at IFNAMSIZ - 1 and at an alias colon before the look-up.
Interface *interfaceOfRequest(ifreq *request)
{
    char name[IFNAMSIZ];
    std::memcpy(name, request->ifr_name, IFNAMSIZ);
    name[IFNAMSIZ - 1] = '\0';
    if (char *colon = std::strchr(name, ':'))
        *colon = '\0';
    return interfaceByName(name);
}

int standInIoctl(RawSocket &s, unsigned long request, void *argument)
{
    int errnum = 0;
    switch (request) {
    case SIOCGIFINDEX:
    case SIOCGIFMTU:
    case SIOCGIFFLAGS: {
        if (request == SIOCGIFINDEX && takeFault(CANSTUB_SIOCGIFINDEX, &errnum))
            return fail(errnum);
        if (!argument)
            return fail(EFAULT);
        auto *ifr = static_cast<ifreq *>(argument);
        const Interface *interface = interfaceOfRequest(ifr);
        if (!interface)
            return fail(ENODEV);
        ifr->ifr_name[IFNAMSIZ - 1] = '\0';
        if (request == SIOCGIFINDEX)
            ifr->ifr_ifindex = interface->index;
        else if (request == SIOCGIFMTU)
            ifr->ifr_mtu = interface->mtu;
        else
            ifr->ifr_flags = short(IFF_NOARP | (interface->up ? IFF_UP | IFF_RUNNING : 0));
        return 0;
    }
    case SIOCETHTOOL: {
        // dev_ethtool(): ETHTOOL_GET_TS_INFO needs no privilege. Linux 6.1's CAN drivers
        // answer with ethtool_op_get_ts_info() (software stamps, no clock), gs_usb with an
        // adapter that stamps in hardware with can_ethtool_op_get_ts_info_hwts().
        if (takeFault(CANSTUB_SIOCETHTOOL, &errnum))
            return fail(errnum);
        if (!argument)
            return fail(EFAULT);
        auto *ifr = static_cast<ifreq *>(argument);
        const Interface *interface = interfaceOfRequest(ifr);
        if (!interface)
            return fail(ENODEV);
        if (!ifr->ifr_data)
            return fail(EFAULT);
        std::uint32_t command = 0;
        std::memcpy(&command, ifr->ifr_data, sizeof(command));
        if (command != ETHTOOL_GET_TS_INFO)
            return fail(EOPNOTSUPP);
        ethtool_ts_info info = {};
        info.cmd = ETHTOOL_GET_TS_INFO;
        info.so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
        info.phc_index = -1;
        if (interface->hardwareStampFlags != 0) {
            info.so_timestamping |= interface->hardwareStampFlags;
            info.tx_types = (1u << HWTSTAMP_TX_OFF) | (1u << HWTSTAMP_TX_ON);
            info.rx_filters = (1u << HWTSTAMP_FILTER_NONE) | (1u << HWTSTAMP_FILTER_ALL);
        }
        std::memcpy(ifr->ifr_data, &info, sizeof(info));
        return 0;
    }
    case SIOCGIFNAME: {
        if (!argument)
            return fail(EFAULT);
        auto *ifr = static_cast<ifreq *>(argument);
        const Interface *interface = interfaceByIndex(ifr->ifr_ifindex);
        if (!interface)
            return fail(ENODEV);
        std::memset(ifr->ifr_name, 0, IFNAMSIZ);
        std::memcpy(ifr->ifr_name, interface->name.data(), interface->name.size());
        return 0;
    }
    case SIOCGSTAMP: {
        if (takeFault(CANSTUB_SIOCGSTAMP, &errnum))
            return fail(errnum);
        if (!argument)
            return fail(EFAULT);
        // sock_gettstamp() turns time stamping on first, even when it then fails: nothing was
        // received yet, or receives hand the time over in control messages.
        s.stampsWanted = true;
        model().timeStamping = true;
        if (s.stamp == noStamp)
            return fail(ENOENT);
        // A record that came unstamped: the time of asking.
        if (s.stamp < 1000000)
            s.stamp = now();
        timeval stamp;
        stamp.tv_sec = time_t(s.stamp / 1000000);
        stamp.tv_usec = suseconds_t(s.stamp % 1000000);
        std::memcpy(argument, &stamp, sizeof(stamp));
        return 0;
    }
    default:
        return libc().ioctl(s.appFd, request, argument);
    }
}

int standInBind(RawSocket &s, const sockaddr *address, socklen_t length)
{
    int errnum = 0;
    if (takeFault(CANSTUB_BIND, &errnum))
        return fail(errnum);
    // move_addr_to_kernel(), then raw_bind().
    if (int(length) < 0 || length > sizeof(sockaddr_storage))
        return fail(EINVAL);
    if (length > 0 && !address)
        return fail(EFAULT);
    if (length < rawMinNameLength)
        return fail(EINVAL);
    sockaddr_can can = {};
    std::memcpy(&can, address, std::min<size_t>(length, sizeof(can)));
    if (can.can_family != AF_CAN)
        return fail(EINVAL);
    if (s.bound && can.can_ifindex == s.ifindex)
        return 0;

    bool down = false;
    if (can.can_ifindex != 0) {
        const Interface *interface = interfaceByIndex(can.can_ifindex);
        if (!interface)
            return fail(ENODEV);
        down = !interface->up;
    }
    // The options set before stay as they are and apply from here on.
    s.bound = true;
    s.ifindex = can.can_ifindex;
    // raw_bind() binds to a down interface and reports ENETDOWN through sk_err.
    if (down)
        raiseError(s, ENETDOWN);
    return 0;
}

int *intOption(RawSocket &s, int name)
{
    switch (name) {
    case CAN_RAW_LOOPBACK:
        return &s.loopback;
    case CAN_RAW_RECV_OWN_MSGS:
        return &s.recvOwnMsgs;
    case CAN_RAW_FD_FRAMES:
        return &s.fdFrames;
    case CAN_RAW_JOIN_FILTERS:
        return &s.joinFilters;
    default:
        return nullptr;
    }
}

// raw_setsockopt().
int standInSetOption(RawSocket &s, int name, const void *value, socklen_t length)
{
    int errnum = 0;
    if (takeFault(CANSTUB_SETSOCKOPT, &errnum))
        return fail(errnum);
    if (int(length) < 0)
        return fail(EINVAL);

    if (name == CAN_RAW_FILTER) {
        if (length % sizeof(can_filter) != 0)
            return fail(EINVAL);
        if (length > CAN_RAW_FILTER_MAX * sizeof(can_filter))
            return fail(EINVAL);
        if (length > 0 && !value)
            return fail(EFAULT);
        const auto *first = static_cast<const can_filter *>(value);
        s.filters.assign(first, first + length / sizeof(can_filter));
        return 0;
    }
    if (name == CAN_RAW_ERR_FILTER) {
        if (length != sizeof(can_err_mask_t))
            return fail(EINVAL);
        if (!value)
            return fail(EFAULT);
        can_err_mask_t mask;
        std::memcpy(&mask, value, sizeof(mask));
        s.errMask = mask & CAN_ERR_MASK;
        return 0;
    }
    int *option = intOption(s, name);
    if (!option)
        return fail(ENOPROTOOPT);
    if (length != sizeof(int))
        return fail(EINVAL);
    if (!value)
        return fail(EFAULT);
    std::memcpy(option, value, sizeof(int));
    return 0;
}

// sockopt_ns_capable(CAP_NET_ADMIN): the process's effective capabilities.
bool hasNetAdmin()
{
    __user_cap_header_struct header = { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    return data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN);
}

// sk_setsockopt() for the options of the socket layer that a CAN raw socket answers itself;
// the others go to the application end's own socket layer.
int standInSetSocketOption(RawSocket &s, int name, const void *value, socklen_t length)
{
    if (name != SO_SNDBUF && name != SO_RCVBUF && name != SO_RCVBUFFORCE && name != SO_TIMESTAMP_OLD
            && name != SO_TIMESTAMP_NEW && name != SO_RXQ_OVFL && name != SO_TIMESTAMPING_OLD
            && name != SO_TIMESTAMPING_NEW) {
        return libc().setsockopt(s.appFd, SOL_SOCKET, name, value, length);
    }
    int errnum = 0;
    if (name == SO_RXQ_OVFL && takeFault(CANSTUB_SO_RXQ_OVFL, &errnum))
        return fail(errnum);
    if (length < sizeof(int))
        return fail(EINVAL);
    if (!value)
        return fail(EFAULT);
    int v;
    std::memcpy(&v, value, sizeof(v));
    if (name == SO_SNDBUF) {
        // Capped at net.core.wmem_max (compared unsigned), doubled, at least SOCK_MIN_SNDBUF.
        const unsigned limit = unsigned(sysctlValue("/proc/sys/net/core/wmem_max", 212992));
        const int capped = int(std::min({ unsigned(v), limit, unsigned(INT_MAX / 2) }));
        s.sendBuffer = std::max(capped * 2, minSendBuffer);
        return 0;
    }
    if (name == SO_RCVBUFFORCE && !hasNetAdmin())
        return fail(EPERM);
    if (name == SO_RCVBUF || name == SO_RCVBUFFORCE) {
        // The same for the receive buffer, at net.core.rmem_max; the forced size, which
        // needs CAP_NET_ADMIN, is not capped, and a negative one is 0.
        const unsigned limit = name == SO_RCVBUF ? unsigned(sysctlValue("/proc/sys/net/core/rmem_max", 212992))
                                                 : unsigned(INT_MAX);
        const unsigned requested = name == SO_RCVBUF ? unsigned(v) : unsigned(std::max(v, 0));
        const int capped = int(std::min({ requested, limit, unsigned(INT_MAX / 2) }));
        s.receiveBuffer = std::max(capped * 2, minReceiveBuffer);
        return 0;
    }
    if (name == SO_RXQ_OVFL) {
        s.dropCounts = v != 0;
        return 0;
    }
    if (name == SO_TIMESTAMPING_OLD || name == SO_TIMESTAMPING_NEW) {
        // sock_set_timestamping(): an int, or struct so_timestamping of its exact size. The
        // options and the bound clock that only sending sockets use are not modelled.
        if (v & ~SOF_TIMESTAMPING_MASK)
            return fail(EINVAL);
        if ((v & SOF_TIMESTAMPING_OPT_STATS) && !(v & SOF_TIMESTAMPING_OPT_TSONLY))
            return fail(EINVAL);
        if (v & (SOF_TIMESTAMPING_OPT_ID | SOF_TIMESTAMPING_BIND_PHC))
            return fail(EINVAL);
        s.stampingFlags = v;
        // One flag, SOCK_TSTAMP_NEW, picks the layout of SO_TIMESTAMP's message too.
        s.newStampMessages = name == SO_TIMESTAMPING_NEW;
        if (v & SOF_TIMESTAMPING_RX_SOFTWARE)
            model().timeStamping = true;
        return 0;
    }
    // sock_set_timestamp(): on, it also turns time stamping on; off, it leaves SOCK_TIMESTAMP.
    if (v) {
        s.newStampMessages = name == SO_TIMESTAMP_NEW;
        s.stampMessages = true;
        s.stampsWanted = true;
        model().timeStamping = true;
    } else {
        s.stampMessages = false;
    }
    return 0;
}

// sk_getsockopt() and raw_getsockopt(): an int option copies at most sizeof(int) bytes and
// reports how many.
int copyIntOption(int value, void *destination, socklen_t *length)
{
    if (!length)
        return fail(EFAULT);
    int size = int(*length);
    if (size < 0)
        return fail(EINVAL);
    size = std::min<int>(size, sizeof(int));
    if (size > 0 && !destination)
        return fail(EFAULT);
    if (size > 0)
        std::memcpy(destination, &value, size_t(size));
    *length = socklen_t(size);
    return 0;
}

int standInGetSocketOption(RawSocket &s, int name, void *value, socklen_t *length)
{
    switch (name) {
    case SO_DOMAIN:
        return copyIntOption(AF_CAN, value, length);
    case SO_TYPE:
        return copyIntOption(SOCK_RAW, value, length);
    case SO_PROTOCOL:
        // Linux 6.1's can_create() leaves sk_protocol at 0 for a raw socket.
        return copyIntOption(0, value, length);
    case SO_SNDBUF:
        return copyIntOption(s.sendBuffer, value, length);
    case SO_RCVBUF:
        return copyIntOption(s.receiveBuffer, value, length);
    case SO_RXQ_OVFL:
        return copyIntOption(s.dropCounts, value, length);
    case SO_TIMESTAMP_OLD:
        return copyIntOption(s.stampMessages && !s.newStampMessages, value, length);
    case SO_TIMESTAMP_NEW:
        return copyIntOption(s.stampMessages && s.newStampMessages, value, length);
    case SO_ERROR: {
        // sock_error(): sk_err, taken.
        int errnum = 0;
        takePendingError(s, &errnum);
        return copyIntOption(errnum, value, length);
    }
    case SO_TIMESTAMPING_OLD: {
        // struct so_timestamping: the flags, then the bound clock (none).
        if (!length)
            return fail(EFAULT);
        if (int(*length) < 0)
            return fail(EINVAL);
        const int flags[2] = { s.stampingFlags, 0 };
        const size_t size = std::min<size_t>(*length, sizeof(flags));
        if (size > 0 && !value)
            return fail(EFAULT);
        std::memcpy(value, flags, size);
        *length = socklen_t(size);
        return 0;
    }
    case SO_TIMESTAMPING_NEW:
        // Linux 6.1 reads the flags back only under the old name.
        return fail(ENOPROTOOPT);
    case SO_MEMINFO: {
        // sk_get_meminfo(): as much of the array as asked for; the receive buffer's charge
        // is that of the records queued.
        int errnum = 0;
        if (takeFault(CANSTUB_SO_MEMINFO, &errnum))
            return fail(errnum);
        if (!length)
            return fail(EFAULT);
        if (int(*length) < 0)
            return fail(EINVAL);
        std::uint32_t meminfo[SK_MEMINFO_VARS] = {};
        meminfo[SK_MEMINFO_RMEM_ALLOC] = std::uint32_t(s.queuedRecords) * recordCharge;
        meminfo[SK_MEMINFO_RCVBUF] = std::uint32_t(s.receiveBuffer);
        meminfo[SK_MEMINFO_SNDBUF] = std::uint32_t(s.sendBuffer);
        meminfo[SK_MEMINFO_DROPS] = s.drops;
        const size_t size = std::min<size_t>(*length, sizeof(meminfo));
        if (size > 0 && !value)
            return fail(EFAULT);
        std::memcpy(value, meminfo, size);
        *length = socklen_t(size);
        return 0;
    }
    default:
        return libc().getsockopt(s.appFd, SOL_SOCKET, name, value, length);
    }
}

int standInGetOption(RawSocket &s, int name, void *value, socklen_t *length)
{
    if (!length)
        return fail(EFAULT);
    const int size = int(*length);
    if (size < 0)
        return fail(EINVAL);

    if (name == CAN_RAW_FILTER) {
        const int filterSize = int(s.filters.size() * sizeof(can_filter));
        if (filterSize > 0 && size < filterSize) {
            *length = socklen_t(filterSize);
            return fail(ERANGE);
        }
        if (filterSize > 0 && !value)
            return fail(EFAULT);
        if (filterSize > 0)
            std::memcpy(value, s.filters.data(), size_t(filterSize));
        *length = socklen_t(filterSize);
        return 0;
    }
    if (name == CAN_RAW_ERR_FILTER)
        return copyIntOption(int(s.errMask), value, length);
    if (const int *option = intOption(s, name))
        return copyIntOption(*option, value, length);
    return fail(ENOPROTOOPT);
}

// ---- rtnetlink of the links (net/core/rtnetlink.c, drivers/net/can/dev/netlink.c) ----

// Appends an attribute to a message being built; returns its offset, for a nested one.
size_t addAttribute(std::vector<unsigned char> *message, unsigned short type, const void *data, size_t size)
{
    const size_t offset = message->size();
    rtattr attribute = {};
    attribute.rta_type = type;
    attribute.rta_len = (unsigned short)RTA_LENGTH(size);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&attribute);
    message->insert(message->end(), bytes, bytes + sizeof(attribute));
    if (size > 0)
        message->insert(message->end(), static_cast<const unsigned char *>(data), static_cast<const unsigned char *>(data) + size);
    message->resize(RTA_ALIGN(message->size()), 0);
    return offset;
}

void closeNested(std::vector<unsigned char> *message, size_t offset)
{
    reinterpret_cast<rtattr *>(message->data() + offset)->rta_len = (unsigned short)(message->size() - offset);
}

void putHeader(std::vector<unsigned char> *message, unsigned short type, unsigned int seq)
{
    nlmsghdr header = {};
    header.nlmsg_type = type;
    header.nlmsg_seq = seq;
    const auto *bytes = reinterpret_cast<const unsigned char *>(&header);
    message->insert(message->begin(), bytes, bytes + sizeof(header));
    reinterpret_cast<nlmsghdr *>(message->data())->nlmsg_len = unsigned(message->size());
}

// The control modes of an SJA1000, which every controller of the stand-in has.
constexpr std::uint32_t supportedControlModes = CAN_CTRLMODE_LOOPBACK | CAN_CTRLMODE_LISTENONLY
        | CAN_CTRLMODE_3_SAMPLES | CAN_CTRLMODE_ONE_SHOT | CAN_CTRLMODE_BERR_REPORTING | CAN_CTRLMODE_PRESUME_ACK;

// The controller the stand-in plays: an SJA1000 of the guest's emulated Kvaser PCI cards
// (drivers/net/can/sja1000/sja1000.c's limits; kvaser_pci's clock, 16 MHz halved).
const can_bittiming_const sja1000Limits = { "sja1000", 1, 16, 1, 8, 4, 1, 64, 1 };
constexpr std::uint32_t sja1000ClockHz = 8000000;
// CAN_CALC_MAX_ERROR: 5%, in tenths of a percent.
constexpr std::uint64_t maxRateError = 50;

// can_update_sample_point() of Linux 6.1, in its unsigned arithmetic (a nominal point of 1000
// or more wraps around, as there): the sample point nearest the nominal one, not beyond it,
// of the two splits of tseg quanta it tries; its error (UINT_MAX: neither is below).
std::uint32_t updateSamplePoint(const can_bittiming_const &btc, std::uint32_t nominal, std::uint32_t tseg,
                                std::uint32_t *tseg1Out, std::uint32_t *tseg2Out, std::uint32_t *errorOut)
{
    std::uint32_t bestError = UINT_MAX, best = 0;
    for (std::uint32_t i = 0; i <= 1; ++i) {
        std::uint32_t tseg2 = tseg + 1 - (nominal * (tseg + 1)) / 1000 - i;
        tseg2 = std::clamp(tseg2, btc.tseg2_min, btc.tseg2_max);
        std::uint32_t tseg1 = tseg - tseg2;
        if (tseg1 > btc.tseg1_max) {
            tseg1 = btc.tseg1_max;
            tseg2 = tseg - tseg1;
        }
        const std::uint32_t point = 1000 * (tseg + 1 - tseg2) / (tseg + 1);
        const std::uint32_t error = std::uint32_t(std::abs(std::int32_t(nominal - point)));
        if (point <= nominal && error < bestError) {
            best = point;
            bestError = error;
            *tseg1Out = tseg1;
            *tseg2Out = tseg2;
        }
    }
    if (errorOut)
        *errorOut = bestError;
    return best;
}

// can_calc_bittiming() of Linux 6.1 for the SJA1000: the timing of bt->bitrate with the
// sample point bt->sample_point (0: the CiA's, 87.5% up to 500 kbit/s, 80% up to 800 kbit/s,
// 75% above), every field of bt filled in; EDOM where no timing comes within 5% of the rate.
int calcBitTiming(can_bittiming *bt)
{
    const can_bittiming_const &btc = sja1000Limits;
    const std::uint32_t nominal = bt->sample_point ? bt->sample_point
            : bt->bitrate > 800000 ? 750 : bt->bitrate > 500000 ? 800 : 875;
    std::uint32_t bestRateError = UINT_MAX, bestPointError = UINT_MAX, bestTseg = 0, bestBrp = 0;
    std::uint32_t tseg1 = 0, tseg2 = 0;
    // tseg even: the prescaler rounded down, odd: up.
    for (std::uint32_t tseg = (btc.tseg1_max + btc.tseg2_max) * 2 + 1; tseg >= (btc.tseg1_min + btc.tseg2_min) * 2; --tseg) {
        const std::uint32_t quanta = 1 + tseg / 2;
        std::uint32_t brp = sja1000ClockHz / (quanta * bt->bitrate) + tseg % 2;
        brp = brp / btc.brp_inc * btc.brp_inc;
        if (brp < btc.brp_min || brp > btc.brp_max)
            continue;
        const std::uint32_t rate = sja1000ClockHz / (brp * quanta);
        const std::uint32_t rateError = std::uint32_t(std::abs(std::int32_t(bt->bitrate - rate)));
        if (rateError > bestRateError)
            continue;
        if (rateError < bestRateError)
            bestPointError = UINT_MAX;
        std::uint32_t pointError = 0;
        updateSamplePoint(btc, nominal, tseg / 2, &tseg1, &tseg2, &pointError);
        if (pointError >= bestPointError)
            continue;
        bestPointError = pointError;
        bestRateError = rateError;
        bestTseg = tseg / 2;
        bestBrp = brp;
        if (rateError == 0 && pointError == 0)
            break;
    }
    if (bestRateError != 0 && std::uint64_t(bestRateError) * 1000 / bt->bitrate > maxRateError)
        return EDOM;
    bt->sample_point = updateSamplePoint(btc, nominal, bestTseg, &tseg1, &tseg2, nullptr);
    bt->tq = std::uint32_t(std::uint64_t(bestBrp) * 1000000000 / sja1000ClockHz);
    bt->prop_seg = tseg1 / 2;
    bt->phase_seg1 = tseg1 - bt->prop_seg;
    bt->phase_seg2 = tseg2;
    if (!bt->sjw || !btc.sjw_max) {
        bt->sjw = 1;
    } else {
        bt->sjw = std::min(bt->sjw, btc.sjw_max);
        bt->sjw = std::min(bt->sjw, tseg2);
    }
    bt->brp = bestBrp;
    bt->bitrate = sja1000ClockHz / (bt->brp * (1 + tseg1 + tseg2));
    return 0;
}

// rtnl_fill_ifinfo() of a link (IFF_ECHO among the flags where the driver echoes; the alias,
// up to its first NUL, where there is one), with can_fill_info() for a controller: its bit
// timing (once set), timing limits and clock, state, control mode, error counters (where the
// driver reports them) and, in a nest flagged NLA_F_NESTED as Linux 6.1 sends it, the
// control modes it supports (an SJA1000's).
std::vector<unsigned char> linkMessage(const Interface &link, unsigned int seq)
{
    std::vector<unsigned char> message;
    ifinfomsg info = {};
    info.ifi_family = AF_UNSPEC;
    info.ifi_type = ARPHRD_CAN;
    info.ifi_index = link.index;
    info.ifi_flags = IFF_NOARP | (link.up ? IFF_UP | IFF_RUNNING : 0) | (link.echo ? IFF_ECHO : 0);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&info);
    message.insert(message.end(), bytes, bytes + sizeof(info));
    message.resize(NLMSG_ALIGN(message.size()), 0);
    addAttribute(&message, IFLA_IFNAME, link.name.c_str(), link.name.size() + 1);
    const std::uint32_t mtu = std::uint32_t(link.mtu);
    addAttribute(&message, IFLA_MTU, &mtu, sizeof(mtu));
    // nla_put_ifalias(): dev_get_alias() copies it as a string, and nothing goes out for "".
    const std::string alias = link.alias.substr(0, link.alias.find('\0'));
    if (!alias.empty())
        addAttribute(&message, IFLA_IFALIAS, alias.c_str(), alias.size() + 1);
    const size_t linkInfo = addAttribute(&message, IFLA_LINKINFO, nullptr, 0);
    const char *kind = link.controller ? "can" : "vcan";
    addAttribute(&message, IFLA_INFO_KIND, kind, std::strlen(kind));
    if (link.controller) {
        const size_t data = addAttribute(&message, IFLA_INFO_DATA, nullptr, 0);
        if (link.bitRate != 0) {
            can_bittiming timing = link.timing;
            timing.bitrate = link.bitRate;
            addAttribute(&message, IFLA_CAN_BITTIMING, &timing, sizeof(timing));
        }
        // A driver with a timing of its own describes none (canstub_set_controller_timing).
        if (link.clockHz == 0 || link.quanta == 0) {
            addAttribute(&message, IFLA_CAN_BITTIMING_CONST, &sja1000Limits, sizeof(sja1000Limits));
            const can_clock clock = { sja1000ClockHz };
            addAttribute(&message, IFLA_CAN_CLOCK, &clock, sizeof(clock));
        }
        const std::uint32_t state = std::uint32_t(link.canState);
        addAttribute(&message, IFLA_CAN_STATE, &state, sizeof(state));
        can_ctrlmode mode = {};
        mode.flags = link.controlMode;
        addAttribute(&message, IFLA_CAN_CTRLMODE, &mode, sizeof(mode));
        addAttribute(&message, IFLA_CAN_RESTART_MS, &link.restartMs, sizeof(link.restartMs));
        if (link.countersReported) {
            const can_berr_counter counters = { std::uint16_t(link.txErrors), std::uint16_t(link.rxErrors) };
            addAttribute(&message, IFLA_CAN_BERR_COUNTER, &counters, sizeof(counters));
        }
        const size_t extended = addAttribute(&message, IFLA_CAN_CTRLMODE_EXT | NLA_F_NESTED, nullptr, 0);
        addAttribute(&message, IFLA_CAN_CTRLMODE_SUPPORTED, &supportedControlModes, sizeof(supportedControlModes));
        closeNested(&message, extended);
        closeNested(&message, data);
    }
    closeNested(&message, linkInfo);
    putHeader(&message, RTM_NEWLINK, seq);
    return message;
}

// The NLMSG_ERROR that answers a request: an acknowledgement with 0, or the errno.
std::vector<unsigned char> errorMessage(const nlmsghdr &request, int errnum)
{
    nlmsgerr error = {};
    error.error = -errnum;
    error.msg = request;
    const auto *bytes = reinterpret_cast<const unsigned char *>(&error);
    std::vector<unsigned char> message(bytes, bytes + sizeof(error));
    putHeader(&message, NLMSG_ERROR, request.nlmsg_seq);
    return message;
}

const rtattr *findAttribute(const void *data, int length, unsigned short type)
{
    for (auto *attribute = static_cast<const rtattr *>(data); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if ((attribute->rta_type & NLA_TYPE_MASK) == type)
            return attribute;
    }
    return nullptr;
}

const rtattr *findNested(const rtattr *parent, unsigned short type)
{
    return parent ? findAttribute(RTA_DATA(parent), int(RTA_PAYLOAD(parent)), type) : nullptr;
}

// The rate a controller runs at when asked for rate: with a timing of the driver's own, its
// clock over the quanta of a bit and the nearest prescaler.
std::uint32_t runningRate(const Interface &link, std::uint32_t rate)
{
    if (link.clockHz == 0 || link.quanta == 0 || rate == 0)
        return rate;
    const std::uint64_t bit = std::uint64_t(link.quanta) * rate;
    const std::uint64_t prescaler = std::max<std::uint64_t>((link.clockHz + bit / 2) / bit, 1);
    return std::uint32_t(link.clockHz / (link.quanta * prescaler));
}

// rtnl_newlink() on an existing link: the policy's checks of the attributes, the kind's
// changelink (a restart, a bit timing), then do_setlink() (the alias, the flags). 0 or the errno.
int changeLink(Interface &link, const ifinfomsg &info, const void *attributes, int length)
{
    // ifla_policy: IFLA_IFALIAS has at most IFALIASZ - 1 bytes, a NUL at its end counted too.
    const rtattr *alias = findAttribute(attributes, length, IFLA_IFALIAS);
    if (alias && RTA_PAYLOAD(alias) > IFALIASZ - 1)
        return ERANGE;
    const rtattr *linkInfo = findAttribute(attributes, length, IFLA_LINKINFO);
    if (const rtattr *data = findNested(linkInfo, IFLA_INFO_DATA)) {
        if (!link.controller)
            return EOPNOTSUPP;
        const bool restart = findNested(data, IFLA_CAN_RESTART) != nullptr;
        const rtattr *timing = findNested(data, IFLA_CAN_BITTIMING);
        const rtattr *mode = findNested(data, IFLA_CAN_CTRLMODE);
        const rtattr *restartMs = findNested(data, IFLA_CAN_RESTART_MS);
        // can_changelink(): mode and timing only while down, and only the modes the
        // controller supports (a classic one: no CAN FD, no data phase); can_restart_now().
        if ((timing || mode) && link.up)
            return EBUSY;
        can_ctrlmode modes = {};
        if (mode && RTA_PAYLOAD(mode) >= sizeof(can_ctrlmode))
            std::memcpy(&modes, RTA_DATA(mode), sizeof(modes));
        if ((modes.flags & modes.mask & ~supportedControlModes) || findNested(data, IFLA_CAN_DATA_BITTIMING))
            return EOPNOTSUPP;
        // A restart delay other than 0 needs a driver that can restart, checked first; any
        // delay needs a link that is down.
        std::uint32_t delay = 0;
        if (restartMs && RTA_PAYLOAD(restartMs) >= sizeof(delay))
            std::memcpy(&delay, RTA_DATA(restartMs), sizeof(delay));
        if (restartMs && delay != 0 && !link.canRestart)
            return EOPNOTSUPP;
        if (restartMs && link.up)
            return EBUSY;
        if (timing) {
            // can_get_bittiming(): a rate (and sample point) is computed; a timing given in
            // time quanta is checked and fixed up, which the stand-in does not model. A driver
            // with a timing of its own runs the rate its clock makes nearest.
            if (RTA_PAYLOAD(timing) < sizeof(can_bittiming))
                return ERANGE;
            can_bittiming bt;
            std::memcpy(&bt, RTA_DATA(timing), sizeof(bt));
            if (link.clockHz != 0 && link.quanta != 0 && bt.tq == 0 && bt.bitrate != 0) {
                link.timing = can_bittiming();
                link.timing.bitrate = runningRate(link, bt.bitrate);
            } else {
                const int errnum = bt.tq == 0 && bt.bitrate != 0 ? calcBitTiming(&bt)
                        : bt.tq != 0 && bt.bitrate == 0 ? EOPNOTSUPP : EINVAL;
                if (errnum != 0)
                    return errnum;
                link.timing = bt;
            }
            link.bitRate = link.timing.bitrate;
        }
        link.controlMode = (link.controlMode & ~modes.mask) | (modes.flags & modes.mask);
        if (restartMs)
            link.restartMs = delay;
        if (restart) {
            if (!link.canRestart)
                return EOPNOTSUPP;
            // can_restart_now(): only by hand, and only from bus-off.
            if (!link.up || link.restartMs != 0)
                return EINVAL;
            if (link.canState != CAN_STATE_BUS_OFF)
                return EBUSY;
            // can_restart(): the echoes still due are flushed; the controller starts afresh.
            link.canState = CAN_STATE_ERROR_ACTIVE;
            ++link.restarts;
            flushController(link);
            link.txErrors = link.rxErrors = 0;
        }
    }
    if (alias)
        link.alias.assign(static_cast<const char *>(RTA_DATA(alias)), RTA_PAYLOAD(alias));
    if (info.ifi_change & IFF_UP) {
        const bool up = info.ifi_flags & IFF_UP;
        if (link.up && !up) {
            ++link.downs;
            // A controller is stopped at down and starts error-active at up.
            link.canState = CAN_STATE_STOPPED;
        } else if (!link.up && up && link.controller) {
            // The driver's open starts the controller error-active, its counters cleared.
            link.canState = CAN_STATE_ERROR_ACTIVE;
            link.txErrors = link.rxErrors = 0;
        }
        canstub_add_interface(link.name.c_str(), link.index, link.mtu, up);
    }
    return 0;
}

// rtmsg_ifinfo(): a link that changed is announced to the sockets of RTNLGRP_LINK.
void announceLink(const Interface &link)
{
    const std::vector<unsigned char> message = linkMessage(link, 0);
    for (const auto &entry : model().netlinkGroups) {
        if (entry.second & RTMGRP_LINK)
            ::send(model().netlinkSockets[entry.first], message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

// One request, answered on the kernel end of the socket as the kernel answers it.
void answerRequest(int kernelFd, const unsigned char *data, size_t size)
{
    if (size < NLMSG_HDRLEN)
        return;
    nlmsghdr request;
    std::memcpy(&request, data, sizeof(request));
    if (request.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)) || request.nlmsg_len > size)
        return;
    ifinfomsg info;
    std::memcpy(&info, data + NLMSG_HDRLEN, sizeof(info));
    const int offset = int(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg)));
    const int length = int(request.nlmsg_len) - offset;
    std::vector<unsigned char> attributes(data + offset, data + offset + std::max(length, 0));
    Interface *link = info.ifi_index > 0 ? interfaceByIndex(info.ifi_index) : nullptr;

    std::vector<unsigned char> answer;
    if (request.nlmsg_type == RTM_GETLINK && (request.nlmsg_flags & NLM_F_DUMP)) {
        // rtnl_dump_ifinfo(): every link, each flagged NLM_F_MULTI, then NLMSG_DONE.
        for (const Interface &each : model().interfaces) {
            std::vector<unsigned char> message = linkMessage(each, request.nlmsg_seq);
            reinterpret_cast<nlmsghdr *>(message.data())->nlmsg_flags |= NLM_F_MULTI;
            answer.insert(answer.end(), message.begin(), message.end());
        }
        std::vector<unsigned char> done(sizeof(int), 0);
        putHeader(&done, NLMSG_DONE, request.nlmsg_seq);
        reinterpret_cast<nlmsghdr *>(done.data())->nlmsg_flags |= NLM_F_MULTI;
        answer.insert(answer.end(), done.begin(), done.end());
    } else if (info.ifi_index <= 0)
        answer = errorMessage(request, EINVAL);
    else if (!link)
        answer = errorMessage(request, ENODEV);
    else if (request.nlmsg_type == RTM_GETLINK)
        answer = linkMessage(*link, request.nlmsg_seq);
    else if (request.nlmsg_type == RTM_NEWLINK && model().linkChangesHeld)
        return;
    else if (request.nlmsg_type == RTM_NEWLINK) {
        // An injected refusal of the controller's settings comes before anything is done.
        const rtattr *linkInfo = findAttribute(attributes.data(), int(attributes.size()), IFLA_LINKINFO);
        int errnum = 0;
        const bool refused = findNested(linkInfo, IFLA_INFO_DATA) && takeFault(CANSTUB_LINK_CHANGE, &errnum);
        if (!refused)
            errnum = changeLink(*link, info, attributes.data(), int(attributes.size()));
        if (errnum != 0 || (request.nlmsg_flags & NLM_F_ACK))
            answer = errorMessage(request, errnum);
        // netdev_state_change() announces a new alias only while the link is up.
        const bool aliasAlone = findAttribute(attributes.data(), int(attributes.size()), IFLA_IFALIAS)
                && !findAttribute(attributes.data(), int(attributes.size()), IFLA_LINKINFO) && !(info.ifi_change & IFF_UP);
        if (errnum == 0 && (link->up || !aliasAlone))
            announceLink(*link);
    } else {
        answer = errorMessage(request, EOPNOTSUPP);
    }
    if (!answer.empty())
        ::send(kernelFd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

int netlinkKernelEnd(int fd)
{
    const auto it = model().netlinkSockets.find(fd);
    return it == model().netlinkSockets.end() ? -1 : it->second;
}

} // namespace

// ---- the calls that are interposed in front of libc ----

// The plugin records the controller modes its devices hold under abstract Unix socket names
// (qt-socketcan-modes...), which the machine's processes share, as they share its links. The
// stand-in's links are the process's own: each name it binds gets the process's mark at its end,
// and the socket diagnostics it reads show its own names without the mark, and no other's.
const char modesPrefix[] = "qt-socketcan-modes";

std::string processMark()
{
    return "/canstub-" + std::to_string(::getpid());
}

bool isModesName(const char *name, size_t length)
{
    return length >= sizeof(modesPrefix) - 1 && std::memcmp(name, modesPrefix, sizeof(modesPrefix) - 1) == 0;
}

// The names of a diagnostics answer, rewritten in place: the process's own cut at its mark
// (a NUL where the mark begins), any other of the plugin's made one that matches nothing.
void ownModesNames(void *buffer, ssize_t received)
{
    const std::string mark = processMark();
    int length = int(received);
    for (auto *header = static_cast<nlmsghdr *>(buffer);
         length >= int(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) && header->nlmsg_len <= unsigned(length);
         header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
            continue;
        int left = int(header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
        for (auto *attribute = reinterpret_cast<rtattr *>(static_cast<char *>(NLMSG_DATA(header)) + NLMSG_ALIGN(sizeof(unix_diag_msg)));
             RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
            char *name = static_cast<char *>(RTA_DATA(attribute));
            const size_t size = RTA_PAYLOAD(attribute);
            if (attribute->rta_type != UNIX_DIAG_NAME || size < 2 || name[0] != '\0' || !isModesName(name + 1, size - 1))
                continue;
            const std::string text(name + 1, size - 1);
            const size_t at = text.rfind(mark);
            if (at != std::string::npos && at + mark.size() == text.size())
                name[1 + at] = '\0';
            else
                name[1] = '#';
        }
    }
}

CANSTUB_EXPORT int socket(int domain, int type, int protocol) noexcept
{
    if (domain == AF_NETLINK && protocol == NETLINK_SOCK_DIAG) {
        const int fd = libc().socket(domain, type, protocol);
        if (fd >= 0)
            model().diagnosticsSockets.insert(fd);
        return fd;
    }
    if (domain == AF_NETLINK && protocol == NETLINK_ROUTE && model().linksModelled
            && (type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) == SOCK_RAW) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | (type & (SOCK_NONBLOCK | SOCK_CLOEXEC)), 0, ends) < 0)
            return -1;
        model().netlinkSockets[ends[0]] = ends[1];
        return ends[0];
    }
    if (domain != AF_CAN || (type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) != SOCK_RAW
            || protocol != CAN_RAW) {
        return libc().socket(domain, type, protocol);
    }
    const int savedErrno = errno;
    int errnum = 0;
    if (takeFault(CANSTUB_SOCKET, &errnum))
        return fail(errnum);

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) < 0)
        return -1;
    const int appFd = ends[0];
    const int kernelFd = ends[1];
    bool ready = ::fcntl(kernelFd, F_SETFL, O_NONBLOCK) == 0;
    if (ready && !(type & SOCK_CLOEXEC))
        ready = ::fcntl(appFd, F_SETFD, 0) == 0;
    if (ready && (type & SOCK_NONBLOCK))
        ready = ::fcntl(appFd, F_SETFL, O_NONBLOCK) == 0;
    if (!ready) {
        errnum = errno;
        libc().close(appFd);
        libc().close(kernelFd);
        return fail(errnum);
    }
    // The kernel end holds the receive queue: AF_UNIX counts a queued message against the
    // sender's buffer.
    const int bufferSize = kernelEndSendBuffer;
    if (libc().setsockopt(kernelFd, SOL_SOCKET, SO_SNDBUFFORCE, &bufferSize, sizeof(bufferSize)) < 0)
        libc().setsockopt(kernelFd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));

    Model &m = model();
    // A number that was closed behind the stand-in's back (dup2, close_range) is free again.
    if (RawSocket *stale = standIn(appFd)) {
        libc().close(stale->kernelFd);
        m.sockets.erase(appFd);
    }
    RawSocket &s = m.sockets[appFd];
    s.appFd = appFd;
    s.kernelFd = kernelFd;
    s.id = ++m.lastSocketId;
    s.sendBuffer = sysctlValue("/proc/sys/net/core/wmem_default", 212992);
    s.receiveBuffer = sysctlValue("/proc/sys/net/core/rmem_default", 212992);
    errno = savedErrno;
    return appFd;
}

CANSTUB_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    RawSocket *s = standIn(fd);
    if (!s)
        return libc().ioctl(fd, request, argument);
    const int savedErrno = errno;
    return keepErrnoOnSuccess(savedErrno, standInIoctl(*s, request, argument));
}

CANSTUB_EXPORT int bind(int fd, const sockaddr *address, socklen_t length) noexcept
{
    const size_t pathOffset = offsetof(sockaddr_un, sun_path);
    if (address && address->sa_family == AF_UNIX && length > pathOffset + 1) {
        const auto *unixAddress = reinterpret_cast<const sockaddr_un *>(address);
        const size_t nameLength = length - pathOffset - 1;
        if (unixAddress->sun_path[0] == '\0' && isModesName(unixAddress->sun_path + 1, nameLength)) {
            const std::string marked = std::string(unixAddress->sun_path + 1, nameLength) + processMark();
            sockaddr_un own = {};
            own.sun_family = AF_UNIX;
            if (marked.size() + 1 > sizeof(own.sun_path))
                return fail(ENAMETOOLONG);
            std::memcpy(own.sun_path + 1, marked.data(), marked.size());
            return libc().bind(fd, reinterpret_cast<const sockaddr *>(&own), socklen_t(pathOffset + 1 + marked.size()));
        }
    }
    if (netlinkKernelEnd(fd) >= 0) {
        // netlink_bind(): the groups to hear; the port is the kernel's to choose.
        sockaddr_nl local = {};
        if (!address || length < sizeof(local))
            return fail(EINVAL);
        std::memcpy(&local, address, sizeof(local));
        if (local.nl_family != AF_NETLINK)
            return fail(EINVAL);
        model().netlinkGroups[fd] = local.nl_groups;
        return 0;
    }
    RawSocket *s = standIn(fd);
    if (!s)
        return libc().bind(fd, address, length);
    const int savedErrno = errno;
    return keepErrnoOnSuccess(savedErrno, standInBind(*s, address, length));
}

CANSTUB_EXPORT int setsockopt(int fd, int level, int name, const void *value, socklen_t length) noexcept
{
    RawSocket *s = standIn(fd);
    if (!s)
        return libc().setsockopt(fd, level, name, value, length);
    const int savedErrno = errno;
    if (level == SOL_SOCKET)
        return keepErrnoOnSuccess(savedErrno, standInSetSocketOption(*s, name, value, length));
    // raw_setsockopt() knows no other level.
    if (level != SOL_CAN_RAW)
        return fail(EINVAL);
    return keepErrnoOnSuccess(savedErrno, standInSetOption(*s, name, value, length));
}

CANSTUB_EXPORT int getsockopt(int fd, int level, int name, void *value, socklen_t *length) noexcept
{
    RawSocket *s = standIn(fd);
    if (!s)
        return libc().getsockopt(fd, level, name, value, length);
    const int savedErrno = errno;
    if (level == SOL_SOCKET)
        return keepErrnoOnSuccess(savedErrno, standInGetSocketOption(*s, name, value, length));
    if (level != SOL_CAN_RAW)
        return fail(EINVAL);
    return keepErrnoOnSuccess(savedErrno, standInGetOption(*s, name, value, length));
}

CANSTUB_EXPORT ssize_t write(int fd, const void *buffer, size_t size)
{
    RawSocket *s = standIn(fd);
    if (!s)
        return libc().write(fd, buffer, size);
    const int savedErrno = errno;
    return keepErrnoOnSuccess(savedErrno, standInWrite(*s, buffer, size));
}

CANSTUB_EXPORT ssize_t recvmsg(int fd, msghdr *message, int flags)
{
    RawSocket *s = standIn(fd);
    if (!s)
        return libc().recvmsg(fd, message, flags);
    ++s->receiveCalls;
    if (!message)
        return fail(EFAULT);
    const int savedErrno = errno;
    return keepErrnoOnSuccess(savedErrno, receive(*s, message, flags));
}

// do_recvmmsg(): one record per message until the vector is full or a receive fails. A
// failure after at least one record is kept as the socket's error for the next call, unless
// it is EAGAIN; the count of records is returned. A timeout is not modelled.
CANSTUB_EXPORT int recvmmsg(int fd, mmsghdr *messages, unsigned int count, int flags, timespec *timeout)
{
    RawSocket *s = standIn(fd);
    if (!s)
        return libc().recvmmsg(fd, messages, count, flags, timeout);
    ++s->receiveCalls;
    if (timeout)
        return fail(EINVAL);
    if (count > 0 && !messages)
        return fail(EFAULT);
    const int savedErrno = errno;
    count = std::min<unsigned int>(count, UIO_MAXIOV);
    int received = 0;
    int errnum = 0;
    while (unsigned(received) < count) {
        const ssize_t n = receive(*s, &messages[received].msg_hdr, flags & ~MSG_WAITFORONE);
        if (n < 0) {
            errnum = errno;
            break;
        }
        messages[received].msg_len = unsigned(n);
        ++received;
        if (flags & MSG_WAITFORONE)
            flags |= MSG_DONTWAIT;
    }
    if (received == 0 && errnum != 0)
        return fail(errnum);
    if (errnum != 0 && errnum != EAGAIN)
        raiseError(*s, errnum);
    errno = savedErrno;
    return received;
}

// A request on a stand-in rtnetlink socket goes to the model, which answers at once.
CANSTUB_EXPORT ssize_t sendto(int fd, const void *buffer, size_t size, int flags, const sockaddr *address,
                              socklen_t length)
{
    const int kernelFd = netlinkKernelEnd(fd);
    if (kernelFd < 0)
        return libc().sendto(fd, buffer, size, flags, address, length);
    answerRequest(kernelFd, static_cast<const unsigned char *>(buffer), size);
    return ssize_t(size);
}

// An answer of the model, from the kernel (port 0).
CANSTUB_EXPORT ssize_t recvfrom(int fd, void *buffer, size_t size, int flags, sockaddr *address, socklen_t *length)
{
    if (netlinkKernelEnd(fd) < 0)
        return libc().recvfrom(fd, buffer, size, flags, address, length);
    const ssize_t received = ::recv(fd, buffer, size, flags);
    if (received >= 0 && address && length) {
        sockaddr_nl kernel = {};
        kernel.nl_family = AF_NETLINK;
        std::memcpy(address, &kernel, std::min<size_t>(*length, sizeof(kernel)));
        *length = sizeof(kernel);
    }
    return received;
}

CANSTUB_EXPORT ssize_t recv(int fd, void *buffer, size_t size, int flags)
{
    const ssize_t received = libc().recv(fd, buffer, size, flags);
    if (received > 0 && model().diagnosticsSockets.count(fd))
        ownModesNames(buffer, received);
    return received;
}

CANSTUB_EXPORT int close(int fd)
{
    model().diagnosticsSockets.erase(fd);
    const int netlinkEnd = netlinkKernelEnd(fd);
    if (netlinkEnd >= 0) {
        libc().close(netlinkEnd);
        model().netlinkSockets.erase(fd);
        model().netlinkGroups.erase(fd);
    }
    if (RawSocket *s = standIn(fd)) {
        libc().close(s->kernelFd);
        model().sockets.erase(fd);
    }
    return libc().close(fd);
}

// ---- the control interface (canstub.h) ----

CANSTUB_EXPORT int canstub_add_interface(const char *name, int ifindex, int mtu, int up)
{
    if (!name || ifindex <= 0 || (mtu != CAN_MTU && mtu != CANFD_MTU))
        return -1;
    // dev_valid_name().
    const size_t length = strnlen(name, IFNAMSIZ);
    if (length == 0 || length >= IFNAMSIZ || !std::strcmp(name, ".") || !std::strcmp(name, ".."))
        return -1;
    for (size_t i = 0; i < length; ++i) {
        if (name[i] == '/' || name[i] == ':' || name[i] == ' ' || (name[i] >= '\t' && name[i] <= '\r'))
            return -1;
    }

    Interface *existing = interfaceByName(name);
    const Interface *sameIndex = interfaceByIndex(ifindex);
    if (sameIndex && sameIndex != existing)
        return -1;
    if (existing && existing->index != ifindex) {
        canstub_remove_interface(name);
        existing = nullptr;
    }
    if (!existing) {
        Interface added;
        added.name = name;
        added.index = ifindex;
        added.mtu = mtu;
        added.up = up != 0;
        model().interfaces.push_back(std::move(added));
        return 0;
    }
    // raw_notify(NETDEV_DOWN) reports ENETDOWN to the sockets bound to it, and only that; an
    // echoing driver's close drops what its controller held, never echoed.
    if (existing->up && !up) {
        flushController(*existing);
        for (auto &entry : model().sockets) {
            RawSocket &s = entry.second;
            if (s.bound && s.ifindex == existing->index)
                raiseError(s, ENETDOWN);
        }
    }
    existing->mtu = mtu;
    existing->up = up != 0;
    return 0;
}

CANSTUB_EXPORT int canstub_remove_interface(const char *name)
{
    const Interface *interface = name ? interfaceByName(name) : nullptr;
    if (!interface)
        return -1;
    unregisterInterface(interface->index);
    std::vector<Interface> &interfaces = model().interfaces;
    interfaces.erase(interfaces.begin() + (interface - interfaces.data()));
    return 0;
}

CANSTUB_EXPORT int canstub_set_controller(const char *name, int state, unsigned int bitrate, int can_restart)
{
    Interface *interface = name ? interfaceByName(name) : nullptr;
    if (!interface)
        return -1;
    interface->controller = true;
    interface->canState = state;
    interface->bitRate = bitrate;
    interface->timing = can_bittiming {};
    interface->timing.bitrate = bitrate;
    if (bitrate != 0 && calcBitTiming(&interface->timing) == 0)
        interface->bitRate = interface->timing.bitrate;
    interface->canRestart = can_restart != 0;
    model().linksModelled = true;
    return 0;
}

CANSTUB_EXPORT long canstub_link_downs(const char *name)
{
    const Interface *interface = name ? interfaceByName(name) : nullptr;
    return interface ? interface->downs : -1;
}

CANSTUB_EXPORT long canstub_link_restarts(const char *name)
{
    const Interface *interface = name ? interfaceByName(name) : nullptr;
    return interface ? interface->restarts : -1;
}

CANSTUB_EXPORT int canstub_set_controller_timing(const char *name, unsigned int clock_hz, unsigned int quanta)
{
    Interface *interface = name ? interfaceByName(name) : nullptr;
    if (!interface || !interface->controller)
        return -1;
    interface->clockHz = clock_hz;
    interface->quanta = quanta;
    return 0;
}

CANSTUB_EXPORT void canstub_hold_link_changes(int held)
{
    model().linkChangesHeld = held != 0;
}

CANSTUB_EXPORT void canstub_reset(void)
{
    Model &m = model();
    m.interfaces.clear();
    m.linkChangesHeld = false;
    std::fill(std::begin(m.faults), std::end(m.faults), 0);
    std::fill(std::begin(m.faultSkips), std::end(m.faultSkips), 0u);
    for (auto &entry : m.sockets) {
        RawSocket &s = entry.second;
        s.bound = false;
        s.ifindex = 0;
        s.pendingError = 0;
        unblockTx(s);
        RecordHeader header;
        while (::recv(s.appFd, &header, sizeof(header), MSG_DONTWAIT) >= 0) {
        }
        s.queuedRecords = 0;
    }
}

CANSTUB_EXPORT void canstub_fail_next(enum canstub_call call, int errnum)
{
    canstub_fail_later(call, 0, errnum);
}

CANSTUB_EXPORT void canstub_fail_later(enum canstub_call call, unsigned int skip, int errnum)
{
    if (call < 0 || call >= CANSTUB_CALL_COUNT)
        return;
    model().faults[call] = errnum;
    model().faultSkips[call] = skip;
}

CANSTUB_EXPORT int canstub_block_tx(int fd, int errnum)
{
    RawSocket *s = standIn(fd);
    if (!s)
        return fail(EBADF);
    if (errnum != ENOBUFS && errnum != EAGAIN)
        return fail(EINVAL);
    const int savedErrno = errno;
    unblockTx(*s);
    s->txBlocked = errnum;
    s->refusedWrites.clear();
    if (errnum == EAGAIN)
        fillSendDirection(*s);
    errno = savedErrno;
    return 0;
}

CANSTUB_EXPORT int canstub_unblock_tx(int fd)
{
    RawSocket *s = standIn(fd);
    if (!s)
        return fail(EBADF);
    const int savedErrno = errno;
    unblockTx(*s);
    errno = savedErrno;
    return 0;
}

CANSTUB_EXPORT long canstub_refused_writes(int fd, long long *times, size_t max)
{
    const RawSocket *s = standIn(fd);
    if (!s)
        return fail(EBADF);
    const size_t copied = std::min(max, s->refusedWrites.size());
    if (times)
        std::copy(s->refusedWrites.begin(), s->refusedWrites.begin() + std::ptrdiff_t(copied), times);
    return long(s->refusedWrites.size());
}

CANSTUB_EXPORT long canstub_receive_calls(int fd)
{
    const RawSocket *s = standIn(fd);
    return s ? s->receiveCalls : fail(EBADF);
}

CANSTUB_EXPORT int canstub_inject(int fd, const void *record, size_t size, int msg_flags)
{
    RawSocket *s = standIn(fd);
    if (!s)
        return fail(EBADF);
    if (size > maxInjectedSize || (size > 0 && !record))
        return fail(EINVAL);
    const int savedErrno = errno;
    if (!queue(*s, msg_flags, s->bound ? s->ifindex : 0, record, size, false, Bound::Bypassed))
        return fail(EAGAIN);
    errno = savedErrno;
    return 0;
}

CANSTUB_EXPORT int canstub_inject_stamped(int fd, const void *record, size_t size, int msg_flags,
                                          long long hardware_us)
{
    RawSocket *s = standIn(fd);
    if (!s)
        return fail(EBADF);
    if (size > maxInjectedSize || (size > 0 && !record) || hardware_us < 0)
        return fail(EINVAL);
    const int savedErrno = errno;
    if (!queue(*s, msg_flags, s->bound ? s->ifindex : 0, record, size, false, Bound::Bypassed, hardware_us))
        return fail(EAGAIN);
    errno = savedErrno;
    return 0;
}

CANSTUB_EXPORT int canstub_set_hardware_stamps(const char *ifname, int on)
{
    Interface *interface = ifname ? interfaceByName(ifname) : nullptr;
    if (!interface)
        return fail(ENODEV);
    interface->hardwareStampFlags = on ? SOF_TIMESTAMPING_TX_HARDWARE | SOF_TIMESTAMPING_RX_HARDWARE
                    | SOF_TIMESTAMPING_RAW_HARDWARE : 0;
    return 0;
}

CANSTUB_EXPORT int canstub_set_hardware_stamp_flags(const char *ifname, unsigned int flags)
{
    Interface *interface = ifname ? interfaceByName(ifname) : nullptr;
    if (!interface)
        return fail(ENODEV);
    interface->hardwareStampFlags = flags & (SOF_TIMESTAMPING_TX_HARDWARE | SOF_TIMESTAMPING_RX_HARDWARE
                                             | SOF_TIMESTAMPING_RAW_HARDWARE);
    return 0;
}

CANSTUB_EXPORT int canstub_drop(int fd, unsigned int count)
{
    RawSocket *s = standIn(fd);
    if (!s)
        return fail(EBADF);
    s->drops += count;
    return 0;
}

CANSTUB_EXPORT size_t canstub_written_count(const char *ifname)
{
    const Interface *interface = ifname ? interfaceByName(ifname) : nullptr;
    return interface ? interface->written.size() : 0;
}

CANSTUB_EXPORT long canstub_written_record(const char *ifname, size_t index, void *buf, size_t bufsize)
{
    const Interface *interface = ifname ? interfaceByName(ifname) : nullptr;
    if (!interface || index >= interface->written.size())
        return -1;
    const std::vector<unsigned char> &record = interface->written[index];
    if (buf)
        std::memcpy(buf, record.data(), std::min(bufsize, record.size()));
    return long(record.size());
}

CANSTUB_EXPORT void canstub_clear_written(const char *ifname)
{
    if (Interface *interface = ifname ? interfaceByName(ifname) : nullptr)
        interface->written.clear();
}

// ---- an echoing controller (canstub.h) ----

CANSTUB_EXPORT int canstub_set_echo(const char *ifname, int on)
{
    Interface *interface = ifname ? interfaceByName(ifname) : nullptr;
    if (!interface)
        return fail(ENODEV);
    interface->echo = on != 0;
    if (!interface->echo) {
        flushController(*interface);
        interface->holding = false;
    }
    model().linksModelled = true;
    return 0;
}

CANSTUB_EXPORT int canstub_hold_tx(const char *ifname, int on, enum canstub_tx_order order)
{
    Interface *interface = ifname ? interfaceByName(ifname) : nullptr;
    if (!interface)
        return fail(ENODEV);
    if (!interface->echo || (order != CANSTUB_TX_AS_WRITTEN && order != CANSTUB_TX_BY_PRIORITY))
        return fail(EINVAL);
    interface->holding = on != 0;
    if (interface->holding)
        interface->order = order;
    else
        canstub_release_tx(ifname, -1);
    return 0;
}

CANSTUB_EXPORT long canstub_release_tx(const char *ifname, long count)
{
    Interface *interface = ifname ? interfaceByName(ifname) : nullptr;
    if (!interface)
        return fail(ENODEV);
    long released = 0;
    while (!interface->held.empty() && (count < 0 || released < count)) {
        const size_t next = nextToSend(*interface);
        const HeldFrame frame = interface->held[next];
        interface->held.erase(interface->held.begin() + std::ptrdiff_t(next));
        sent(*interface, frame);
        ++released;
    }
    return released;
}

CANSTUB_EXPORT long canstub_held_tx(const char *ifname)
{
    const Interface *interface = ifname ? interfaceByName(ifname) : nullptr;
    return interface ? long(interface->held.size()) : fail(ENODEV);
}

CANSTUB_EXPORT long canstub_unacknowledged(const char *ifname, int one_shot)
{
    Interface *interface = ifname ? interfaceByName(ifname) : nullptr;
    if (!interface)
        return fail(ENODEV);
    if (!interface->controller || !interface->echo)
        return fail(EINVAL);
    if (interface->held.empty())
        return fail(EAGAIN);
    const std::uint32_t tx = interface->txErrors;
    const bool passive = levelOf(interface->rxErrors, tx) == CAN_STATE_ERROR_PASSIVE;
    setCounters(*interface, interface->rxErrors, passive ? tx : tx + transmitErrorStep, CAN_ERR_ACK);
    if (one_shot && !interface->held.empty())
        interface->held.erase(interface->held.begin() + std::ptrdiff_t(nextToSend(*interface)));
    return long(interface->txErrors);
}

CANSTUB_EXPORT int canstub_drop_own_frames(int fd, unsigned int count)
{
    RawSocket *s = standIn(fd);
    if (!s)
        return fail(EBADF);
    s->ownDrops = count;
    return 0;
}

CANSTUB_EXPORT int canstub_set_error_counters(const char *ifname, int transmit, int receive)
{
    Interface *interface = ifname ? interfaceByName(ifname) : nullptr;
    if (!interface || !interface->controller)
        return fail(ENODEV);
    if (transmit < 0 || transmit > int(busOffLevel) || receive < 0 || receive > 255)
        return fail(EINVAL);
    setCounters(*interface, std::uint32_t(receive), std::uint32_t(transmit), 0);
    return 0;
}

CANSTUB_EXPORT int canstub_bus_off(const char *ifname)
{
    Interface *interface = ifname ? interfaceByName(ifname) : nullptr;
    if (!interface || !interface->controller)
        return fail(ENODEV);
    return canstub_set_error_counters(ifname, int(busOffLevel), int(interface->rxErrors));
}

CANSTUB_EXPORT int canstub_report_error_counters(const char *ifname, int on)
{
    Interface *interface = ifname ? interfaceByName(ifname) : nullptr;
    if (!interface)
        return fail(ENODEV);
    interface->countersReported = on != 0;
    return 0;
}

CANSTUB_EXPORT int canstub_set_alias(const char *ifname, const char *alias, size_t length)
{
    Interface *interface = ifname ? interfaceByName(ifname) : nullptr;
    if (!interface)
        return fail(ENODEV);
    if (length >= IFALIASZ || (length > 0 && !alias))
        return fail(EINVAL);
    interface->alias.assign(alias ? alias : "", length);
    model().linksModelled = true;
    return 0;
}

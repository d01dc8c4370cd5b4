// The kernel stand-in: CAN raw sockets for a host whose kernel has none, preloaded in front
// of libc. It models Linux 6.1 (net/can/raw.c, net/can/af_can.c, drivers/net/can/vcan.c) for
// the calls a CAN raw socket sees: socket, ioctl, bind, setsockopt, getsockopt, write, read,
// recvmsg and close. Every other descriptor and every other kind of socket goes to libc.
//
// Each stand-in socket is one end of an AF_UNIX SOCK_SEQPACKET pair: the application holds
// that end, a real descriptor that poll() and QSocketNotifier can watch, and the stand-in
// keeps the other end (the "kernel end") to queue what the kernel would deliver. Each queued
// message is a RecordHeader followed by the record; recvmsg and read strip the header.

#include "canstub.h"

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#define CANSTUB_EXPORT extern "C" __attribute__((visibility("default")))

// glibc's fortified read(), which a caller built with _FORTIFY_SOURCE reaches instead of read().
extern "C" ssize_t __read_chk(int fd, void *buffer, size_t count, size_t bufferSize);

namespace {

// raw.c's RAW_MIN_NAMELEN: family and interface index. bind() accepts any length from here
// on, and recvmsg() reports this length for the sender's address.
constexpr socklen_t rawMinNameLength = offsetof(sockaddr_can, can_ifindex) + sizeof(int);
constexpr size_t maxInjectedSize = 4096;
constexpr int kernelEndSendBuffer = 4 * 1024 * 1024;
// Descriptors at or above this number are never stand-in sockets (socket() refuses them).
constexpr int maxTrackedFd = 1 << 20;

// What precedes each record on the kernel end.
struct RecordHeader
{
    std::int32_t wakeUp;       // 1: no record; only makes the application end readable
    std::int32_t msgFlags;     // what recvmsg reports in msg_flags
    std::int32_t ifindex;      // the interface the record came from
    std::int32_t reserved;
    std::int64_t seconds;      // reception time
    std::int64_t microseconds;
};

struct Libc
{
    int (*socket)(int, int, int);
    int (*ioctl)(int, unsigned long, ...);
    int (*bind)(int, const sockaddr *, socklen_t);
    int (*setsockopt)(int, int, int, const void *, socklen_t);
    int (*getsockopt)(int, int, int, void *, socklen_t *);
    ssize_t (*write)(int, const void *, size_t);
    ssize_t (*read)(int, void *, size_t);
    ssize_t (*readChk)(int, void *, size_t, size_t);
    ssize_t (*recvmsg)(int, msghdr *, int);
    int (*close)(int);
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
        resolve(&f.read, "read");
        resolve(&f.readChk, "__read_chk");
        resolve(&f.recvmsg, "recvmsg");
        resolve(&f.close, "close");
        return f;
    }();
    return functions;
}

// One bit per descriptor number: set while it is a stand-in socket. Read without the lock, so
// that calls on other descriptors cost one load; whoever finds the bit set locks and looks
// the socket up.
std::atomic<std::uint64_t> ownedFds[maxTrackedFd / 64];

bool isStandIn(int fd)
{
    if (fd < 0 || fd >= maxTrackedFd)
        return false;
    return (ownedFds[fd / 64].load(std::memory_order_relaxed) >> (fd % 64)) & 1U;
}

void markOwned(int fd, bool owned)
{
    const std::uint64_t bit = std::uint64_t(1) << (fd % 64);
    if (owned)
        ownedFds[fd / 64].fetch_or(bit, std::memory_order_relaxed);
    else
        ownedFds[fd / 64].fetch_and(~bit, std::memory_order_relaxed);
}

struct Interface
{
    std::string name;
    int index = 0;
    int mtu = CAN_MTU;
    bool up = false;
    std::vector<std::vector<unsigned char>> written;
};

// The state of one raw socket, as raw.c's struct raw_sock keeps it.
struct RawSocket
{
    int appFd = -1;
    int kernelFd = -1;
    // Identity of the application end, to notice a number that was closed and reused by
    // calls the stand-in does not see (dup2, close_range).
    dev_t device = 0;
    ino_t inode = 0;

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
    // sk_stamp: the reception time of the last record received; none before the first.
    bool stamped = false;
    timeval stamp = {};
};

struct Model
{
    std::mutex mutex;
    std::vector<Interface> interfaces;
    std::map<int, RawSocket> sockets;   // by application descriptor
    int faults[CANSTUB_CALL_COUNT] = {};
    // netstamp_needed: Linux stamps frames at reception only once some socket has asked
    // for time stamps; until then a frame carries none.
    bool timeStamping = false;
};

// Never destroyed: descriptors may be closed by other libraries' exit handlers.
Model &model()
{
    static Model *const instance = new Model;
    return *instance;
}

int fail(int errnum)
{
    errno = errnum;
    return -1;
}

bool takeFault(Model &m, canstub_call call, int *errnum)
{
    if (m.faults[call] == 0)
        return false;
    *errnum = m.faults[call];
    m.faults[call] = 0;
    return true;
}

Interface *interfaceByIndex(Model &m, int index)
{
    for (Interface &i : m.interfaces) {
        if (i.index == index)
            return &i;
    }
    return nullptr;
}

Interface *interfaceByName(Model &m, const char *name)
{
    for (Interface &i : m.interfaces) {
        if (i.name == name)
            return &i;
    }
    return nullptr;
}

void forgetLocked(Model &m, std::map<int, RawSocket>::iterator it)
{
    markOwned(it->first, false);
    libc().close(it->second.kernelFd);
    m.sockets.erase(it);
}

RawSocket *findLocked(Model &m, int fd)
{
    const auto it = m.sockets.find(fd);
    if (it == m.sockets.end())
        return nullptr;
    struct stat status;
    if (::fstat(fd, &status) == 0 && status.st_dev == it->second.device
            && status.st_ino == it->second.inode) {
        return &it->second;
    }
    forgetLocked(m, it);
    return nullptr;
}

// Queues one message on the socket's kernel end. A full queue drops it, as the kernel drops
// a frame for a socket whose receive buffer is full.
bool queueLocked(const RawSocket &s, int msgFlags, int ifindex, const void *record, size_t size,
                 bool wakeUp = false)
{
    timeval now = {};
    if (model().timeStamping)
        ::gettimeofday(&now, nullptr);
    RecordHeader header = {};
    header.wakeUp = wakeUp ? 1 : 0;
    header.msgFlags = msgFlags;
    header.ifindex = ifindex;
    header.seconds = now.tv_sec;
    header.microseconds = now.tv_usec;
    iovec parts[2] = { { &header, sizeof(header) }, { const_cast<void *>(record), size } };
    msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = size > 0 ? 2 : 1;
    return ::sendmsg(s.kernelFd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
}

// Sets sk_err and, as sk_error_report() wakes poll() with POLLERR, makes the application end
// readable with a wake-up message that receives skip.
void raiseErrorLocked(RawSocket &s, int errnum)
{
    s.pendingError = errnum;
    queueLocked(s, 0, 0, nullptr, 0, true);
}

void dropWakeUpAtHeadLocked(const RawSocket &s)
{
    RecordHeader header = {};
    const ssize_t n = ::recv(s.appFd, &header, sizeof(header), MSG_PEEK | MSG_DONTWAIT);
    if (n == ssize_t(sizeof(header)) && header.wakeUp)
        ::recv(s.appFd, &header, sizeof(header), MSG_DONTWAIT);
}

void drainLocked(const RawSocket &s)
{
    RecordHeader header;
    while (::recv(s.appFd, &header, sizeof(header), MSG_DONTWAIT) >= 0) {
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
// every socket on the interface and on "all interfaces". Every frame sent from a socket has
// MSG_DONTROUTE; the sender's own copy also has MSG_CONFIRM.
void loopBackLocked(Model &m, const RawSocket &sender, const Interface &interface,
                    const unsigned char *record, size_t size)
{
    canid_t id;
    std::memcpy(&id, record, sizeof(id));
    for (auto &entry : m.sockets) {
        const RawSocket &receiver = entry.second;
        if (!receiver.bound || (receiver.ifindex != 0 && receiver.ifindex != interface.index))
            continue;
        const bool own = &receiver == &sender;
        const int flags = MSG_DONTROUTE | (own ? MSG_CONFIRM : 0);
        for (int copies = copiesToQueue(receiver, id, size, own); copies > 0; --copies)
            queueLocked(receiver, flags, interface.index, record, size);
    }
}

// Locks the model and finds the stand-in socket of fd. When fd is not (or no longer) one, the
// lock is released, errno is as the caller left it, and the call belongs to libc.
class Access
{
public:
    explicit Access(int fd)
        : m_model(model()), m_lock(m_model.mutex), m_savedErrno(errno)
    {
        m_socket = findLocked(m_model, fd);
        if (!m_socket) {
            m_lock.unlock();
            errno = m_savedErrno;
        }
    }

    explicit operator bool() const { return m_socket != nullptr; }
    RawSocket &socket() const { return *m_socket; }
    Model &state() const { return m_model; }
    bool takeFault(canstub_call call, int *errnum) const { return ::takeFault(m_model, call, errnum); }

    // Success leaves errno alone, as the kernel does.
    template<typename T>
    T succeed(T result) const
    {
        errno = m_savedErrno;
        return result;
    }

private:
    Model &m_model;
    std::unique_lock<std::mutex> m_lock;
    int m_savedErrno;
    RawSocket *m_socket = nullptr;
};

// raw_recvmsg(). Returns false when fd is not a stand-in socket.
bool standInReceive(int fd, const iovec *vector, size_t vectorCount, int flags, msghdr *message,
                    ssize_t *result)
{
    const int savedErrno = errno;
    int appFd = -1;
    {
        Access access(fd);
        if (!access)
            return false;
        RawSocket &s = access.socket();
        int errnum = 0;
        if (access.takeFault(CANSTUB_RECVMSG, &errnum)) {
            *result = fail(errnum);
            return true;
        }
        if (s.pendingError != 0) {
            errnum = s.pendingError;
            s.pendingError = 0;
            dropWakeUpAtHeadLocked(s);
            *result = fail(errnum);
            return true;
        }
        // The error queue only ever holds transmit time stamps, which are never asked for.
        if (flags & MSG_ERRQUEUE) {
            *result = fail(EAGAIN);
            return true;
        }
        appFd = s.appFd;
    }

    if (vectorCount > IOV_MAX) {
        *result = fail(EMSGSIZE);
        return true;
    }
    size_t capacity = 0;
    for (size_t i = 0; i < vectorCount; ++i) {
        if (!vector[i].iov_base && vector[i].iov_len > 0) {
            *result = fail(EFAULT);
            return true;
        }
        capacity += vector[i].iov_len;
    }

    alignas(RecordHeader) unsigned char buffer[sizeof(RecordHeader) + maxInjectedSize];
    for (;;) {
        // Blocks (unless non-blocking) without the lock, as a reader waits in the kernel.
        const ssize_t n = ::recv(appFd, buffer, sizeof(buffer), flags & (MSG_DONTWAIT | MSG_PEEK));
        if (n < 0) {
            *result = -1;
            return true;
        }
        if (size_t(n) < sizeof(RecordHeader)) {
            // Only when the kernel end is gone, which close() does together with this end.
            errno = savedErrno;
            *result = 0;
            return true;
        }
        RecordHeader header;
        std::memcpy(&header, buffer, sizeof(header));

        Access access(fd);
        if (!access) {
            *result = fail(EBADF);
            return true;
        }
        RawSocket &s = access.socket();
        if (header.wakeUp) {
            if (flags & MSG_PEEK)
                ::recv(appFd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (s.pendingError != 0) {
                const int errnum = s.pendingError;
                s.pendingError = 0;
                *result = fail(errnum);
                return true;
            }
            continue;
        }

        const size_t recordSize = size_t(n) - sizeof(RecordHeader);
        const size_t copied = std::min(recordSize, capacity);
        size_t offset = 0;
        for (size_t i = 0; i < vectorCount && offset < copied; ++i) {
            const size_t part = std::min(vector[i].iov_len, copied - offset);
            std::memcpy(vector[i].iov_base, buffer + sizeof(RecordHeader) + offset, part);
            offset += part;
        }

        // sock_recv_cmsgs(): the record's reception time becomes the socket's stamp; a record
        // that came unstamped leaves 0 there, which SIOCGSTAMP turns into the time it is asked.
        s.stamped = true;
        s.stamp.tv_sec = time_t(header.seconds);
        s.stamp.tv_usec = suseconds_t(header.microseconds);

        if (message) {
            message->msg_flags = (flags & MSG_CMSG_CLOEXEC) | header.msgFlags
                    | (recordSize > capacity ? MSG_TRUNC : 0);
            if (message->msg_name) {
                sockaddr_can address = {};
                address.can_family = AF_CAN;
                address.can_ifindex = header.ifindex;
                std::memcpy(message->msg_name, &address,
                            std::min<size_t>(message->msg_namelen, rawMinNameLength));
                message->msg_namelen = rawMinNameLength;
            }
            message->msg_controllen = 0;
        }
        *result = access.succeed(ssize_t(copied));
        return true;
    }
}

// raw_sendmsg() and can_send() for write().
ssize_t standInWrite(Access &access, const void *buffer, size_t size)
{
    Model &m = access.state();
    RawSocket &s = access.socket();
    int errnum = 0;
    if (access.takeFault(CANSTUB_WRITE, &errnum))
        return fail(errnum);

    // A socket bound to "all interfaces" has no interface to send on either.
    Interface *interface = interfaceByIndex(m, s.bound ? s.ifindex : 0);
    if (!interface)
        return fail(ENXIO);
    // Linux reports a pending socket error before it looks at the size.
    if (s.pendingError != 0) {
        errnum = s.pendingError;
        s.pendingError = 0;
        return fail(errnum);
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

    interface->written.emplace_back(record, record + size);
    if (s.loopback) {
        // Linux 6.1 marks every CAN FD frame it delivers with CANFD_FDF.
        unsigned char delivered[CANFD_MTU];
        std::memcpy(delivered, record, size);
        if (size == CANFD_MTU)
            delivered[offsetof(canfd_frame, flags)] |= CANFD_FDF;
        loopBackLocked(m, s, *interface, delivered, size);
    }
    return access.succeed(ssize_t(size));
}

// dev_ioctl() cuts the name at IFNAMSIZ - 1 and at an alias colon before the look-up.
Interface *interfaceOfRequest(Model &m, ifreq *request)
{
    char name[IFNAMSIZ];
    std::memcpy(name, request->ifr_name, IFNAMSIZ);
    name[IFNAMSIZ - 1] = '\0';
    if (char *colon = std::strchr(name, ':'))
        *colon = '\0';
    return interfaceByName(m, name);
}

int standInIoctl(Access &access, unsigned long request, void *argument)
{
    Model &m = access.state();
    RawSocket &s = access.socket();
    int errnum = 0;
    switch (request) {
    case SIOCGIFINDEX:
    case SIOCGIFMTU:
    case SIOCGIFFLAGS: {
        if (request == SIOCGIFINDEX && access.takeFault(CANSTUB_SIOCGIFINDEX, &errnum))
            return fail(errnum);
        if (!argument)
            return fail(EFAULT);
        auto *ifr = static_cast<ifreq *>(argument);
        const Interface *interface = interfaceOfRequest(m, ifr);
        if (!interface)
            return fail(ENODEV);
        ifr->ifr_name[IFNAMSIZ - 1] = '\0';
        if (request == SIOCGIFINDEX)
            ifr->ifr_ifindex = interface->index;
        else if (request == SIOCGIFMTU)
            ifr->ifr_mtu = interface->mtu;
        else
            ifr->ifr_flags = short(IFF_NOARP | (interface->up ? IFF_UP | IFF_RUNNING : 0));
        return access.succeed(0);
    }
    case SIOCGIFNAME: {
        if (!argument)
            return fail(EFAULT);
        auto *ifr = static_cast<ifreq *>(argument);
        const Interface *interface = interfaceByIndex(m, ifr->ifr_ifindex);
        if (!interface)
            return fail(ENODEV);
        std::memset(ifr->ifr_name, 0, IFNAMSIZ);
        std::memcpy(ifr->ifr_name, interface->name.data(), interface->name.size());
        return access.succeed(0);
    }
    case SIOCGSTAMP_OLD:
    case SIOCGSTAMPNS_OLD:
    case SIOCGSTAMP_NEW:
    case SIOCGSTAMPNS_NEW: {
        if (access.takeFault(CANSTUB_SIOCGSTAMP, &errnum))
            return fail(errnum);
        if (!argument)
            return fail(EFAULT);
        // sock_gettstamp() turns time stamping on first, even when it then fails with
        // nothing received yet.
        m.timeStamping = true;
        if (!s.stamped)
            return fail(ENOENT);
        if (s.stamp.tv_sec == 0 && s.stamp.tv_usec == 0)
            ::gettimeofday(&s.stamp, nullptr);
        const bool nanoseconds = request == SIOCGSTAMPNS_OLD || request == SIOCGSTAMPNS_NEW;
        const long long fraction = nanoseconds ? s.stamp.tv_usec * 1000LL : s.stamp.tv_usec;
        if (request == SIOCGSTAMP_OLD) {
            *static_cast<timeval *>(argument) = s.stamp;
        } else if (request == SIOCGSTAMPNS_OLD) {
            timespec stamp;
            stamp.tv_sec = s.stamp.tv_sec;
            stamp.tv_nsec = long(fraction);
            *static_cast<timespec *>(argument) = stamp;
        } else {
            const long long stamp[2] = { (long long)s.stamp.tv_sec, fraction };
            std::memcpy(argument, stamp, sizeof(stamp));
        }
        return access.succeed(0);
    }
    default:
        return libc().ioctl(s.appFd, request, argument);
    }
}

int standInBind(Access &access, const sockaddr *address, socklen_t length)
{
    Model &m = access.state();
    RawSocket &s = access.socket();
    int errnum = 0;
    if (access.takeFault(CANSTUB_BIND, &errnum))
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
        return access.succeed(0);

    bool down = false;
    if (can.can_ifindex != 0) {
        const Interface *interface = interfaceByIndex(m, can.can_ifindex);
        if (!interface)
            return fail(ENODEV);
        down = !interface->up;
    }
    s.bound = true;
    s.ifindex = can.can_ifindex;
    // raw_bind() binds to a down interface and reports ENETDOWN through sk_err.
    if (down)
        raiseErrorLocked(s, ENETDOWN);
    return access.succeed(0);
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
int standInSetOption(Access &access, int name, const void *value, socklen_t length)
{
    RawSocket &s = access.socket();
    int errnum = 0;
    if (access.takeFault(CANSTUB_SETSOCKOPT, &errnum))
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
        return access.succeed(0);
    }
    if (name == CAN_RAW_ERR_FILTER) {
        if (length != sizeof(can_err_mask_t))
            return fail(EINVAL);
        if (!value)
            return fail(EFAULT);
        can_err_mask_t mask;
        std::memcpy(&mask, value, sizeof(mask));
        s.errMask = mask & CAN_ERR_MASK;
        return access.succeed(0);
    }
    int *option = intOption(s, name);
    if (!option)
        return fail(ENOPROTOOPT);
    if (length != sizeof(int))
        return fail(EINVAL);
    if (!value)
        return fail(EFAULT);
    std::memcpy(option, value, sizeof(int));
    return access.succeed(0);
}

// sock_getsockopt() and raw_getsockopt(): an int option copies at most sizeof(int) bytes and
// reports how many.
int copyIntOption(Access &access, int value, void *destination, socklen_t *length)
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
    return access.succeed(0);
}

int standInGetOption(Access &access, int name, void *value, socklen_t *length)
{
    RawSocket &s = access.socket();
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
        return access.succeed(0);
    }
    if (name == CAN_RAW_ERR_FILTER)
        return copyIntOption(access, int(s.errMask), value, length);
    if (const int *option = intOption(s, name))
        return copyIntOption(access, *option, value, length);
    return fail(ENOPROTOOPT);
}

} // namespace

// ---- the calls that are interposed in front of libc ----

CANSTUB_EXPORT int socket(int domain, int type, int protocol) noexcept
{
    if (domain != AF_CAN || (type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) != SOCK_RAW
            || protocol != CAN_RAW) {
        return libc().socket(domain, type, protocol);
    }
    const int savedErrno = errno;
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    int errnum = 0;
    if (takeFault(m, CANSTUB_SOCKET, &errnum))
        return fail(errnum);

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) < 0)
        return -1;
    const int appFd = ends[0];
    const int kernelFd = ends[1];
    struct stat status;
    bool ready = appFd < maxTrackedFd && ::fstat(appFd, &status) == 0
            && ::fcntl(kernelFd, F_SETFL, O_NONBLOCK) == 0;
    if (ready && !(type & SOCK_CLOEXEC))
        ready = ::fcntl(appFd, F_SETFD, 0) == 0;
    if (ready && (type & SOCK_NONBLOCK))
        ready = ::fcntl(appFd, F_SETFL, O_NONBLOCK) == 0;
    if (!ready) {
        errnum = appFd < maxTrackedFd ? errno : EMFILE;
        libc().close(appFd);
        libc().close(kernelFd);
        return fail(errnum);
    }
    // The kernel end holds the receive queue: AF_UNIX counts a queued message against the
    // sender's buffer.
    const int bufferSize = kernelEndSendBuffer;
    if (libc().setsockopt(kernelFd, SOL_SOCKET, SO_SNDBUFFORCE, &bufferSize, sizeof(bufferSize)) < 0)
        libc().setsockopt(kernelFd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));

    const auto stale = m.sockets.find(appFd);
    if (stale != m.sockets.end())
        forgetLocked(m, stale);
    RawSocket &s = m.sockets[appFd];
    s.appFd = appFd;
    s.kernelFd = kernelFd;
    s.device = status.st_dev;
    s.inode = status.st_ino;
    markOwned(appFd, true);
    errno = savedErrno;
    return appFd;
}

CANSTUB_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    if (!isStandIn(fd))
        return libc().ioctl(fd, request, argument);
    Access access(fd);
    if (!access)
        return libc().ioctl(fd, request, argument);
    return standInIoctl(access, request, argument);
}

CANSTUB_EXPORT int bind(int fd, const sockaddr *address, socklen_t length) noexcept
{
    if (!isStandIn(fd))
        return libc().bind(fd, address, length);
    Access access(fd);
    if (!access)
        return libc().bind(fd, address, length);
    return standInBind(access, address, length);
}

CANSTUB_EXPORT int setsockopt(int fd, int level, int name, const void *value, socklen_t length) noexcept
{
    if (!isStandIn(fd))
        return libc().setsockopt(fd, level, name, value, length);
    Access access(fd);
    if (!access)
        return libc().setsockopt(fd, level, name, value, length);
    // SOL_SOCKET options belong to the socket layer, which the application end has too.
    if (level == SOL_SOCKET)
        return libc().setsockopt(access.socket().appFd, level, name, value, length);
    // raw_setsockopt() knows no other level.
    if (level != SOL_CAN_RAW)
        return fail(EINVAL);
    return standInSetOption(access, name, value, length);
}

CANSTUB_EXPORT int getsockopt(int fd, int level, int name, void *value, socklen_t *length) noexcept
{
    if (!isStandIn(fd))
        return libc().getsockopt(fd, level, name, value, length);
    Access access(fd);
    if (!access)
        return libc().getsockopt(fd, level, name, value, length);
    RawSocket &s = access.socket();
    if (level == SOL_SOCKET) {
        // What the application end would answer differently from a CAN raw socket.
        switch (name) {
        case SO_DOMAIN:
            return copyIntOption(access, AF_CAN, value, length);
        case SO_TYPE:
            return copyIntOption(access, SOCK_RAW, value, length);
        case SO_PROTOCOL:
            // Linux 6.1's can_create() leaves sk_protocol at 0 for a raw socket.
            return copyIntOption(access, 0, value, length);
        case SO_ERROR:
            if (s.pendingError != 0) {
                const int errnum = s.pendingError;
                const int result = copyIntOption(access, errnum, value, length);
                if (result == 0) {
                    s.pendingError = 0;
                    dropWakeUpAtHeadLocked(s);
                }
                return result;
            }
            break;
        default:
            break;
        }
        return libc().getsockopt(s.appFd, level, name, value, length);
    }
    if (level != SOL_CAN_RAW)
        return fail(EINVAL);
    return standInGetOption(access, name, value, length);
}

CANSTUB_EXPORT ssize_t write(int fd, const void *buffer, size_t size)
{
    if (!isStandIn(fd))
        return libc().write(fd, buffer, size);
    Access access(fd);
    if (!access)
        return libc().write(fd, buffer, size);
    return standInWrite(access, buffer, size);
}

CANSTUB_EXPORT ssize_t recvmsg(int fd, msghdr *message, int flags)
{
    if (!isStandIn(fd))
        return libc().recvmsg(fd, message, flags);
    if (!message) {
        errno = EFAULT;
        return -1;
    }
    ssize_t result = -1;
    if (standInReceive(fd, message->msg_iov, message->msg_iovlen, flags, message, &result))
        return result;
    return libc().recvmsg(fd, message, flags);
}

CANSTUB_EXPORT ssize_t read(int fd, void *buffer, size_t size)
{
    if (!isStandIn(fd))
        return libc().read(fd, buffer, size);
    // sock_read_iter() returns 0 for an empty read and consumes nothing.
    if (size == 0)
        return 0;
    const iovec vector = { buffer, size };
    ssize_t result = -1;
    if (standInReceive(fd, &vector, 1, 0, nullptr, &result))
        return result;
    return libc().read(fd, buffer, size);
}

CANSTUB_EXPORT ssize_t __read_chk(int fd, void *buffer, size_t size, size_t bufferSize)
{
    if (!isStandIn(fd) || size > bufferSize)
        return libc().readChk(fd, buffer, size, bufferSize);
    return read(fd, buffer, size);
}

CANSTUB_EXPORT int close(int fd)
{
    if (!isStandIn(fd))
        return libc().close(fd);
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    const auto it = m.sockets.find(fd);
    if (it != m.sockets.end())
        forgetLocked(m, it);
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

    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    Interface *existing = interfaceByName(m, name);
    const Interface *sameIndex = interfaceByIndex(m, ifindex);
    if (sameIndex && sameIndex != existing)
        return -1;
    if (!existing) {
        Interface added;
        added.name = name;
        added.index = ifindex;
        added.mtu = mtu;
        added.up = up != 0;
        m.interfaces.push_back(std::move(added));
        return 0;
    }
    // raw_notify(): NETDEV_UNREGISTER unbinds the sockets on the old index and drops their
    // filters; NETDEV_DOWN only reports ENETDOWN. Sockets on "all interfaces" see neither.
    for (auto &entry : m.sockets) {
        RawSocket &s = entry.second;
        if (!s.bound || s.ifindex != existing->index)
            continue;
        if (existing->index != ifindex) {
            s.bound = false;
            s.ifindex = 0;
            s.filters.clear();
            raiseErrorLocked(s, ENODEV);
        } else if (existing->up && !up) {
            raiseErrorLocked(s, ENETDOWN);
        }
    }
    existing->index = ifindex;
    existing->mtu = mtu;
    existing->up = up != 0;
    return 0;
}

CANSTUB_EXPORT void canstub_reset(void)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.interfaces.clear();
    std::fill(std::begin(m.faults), std::end(m.faults), 0);
    for (auto &entry : m.sockets) {
        RawSocket &s = entry.second;
        s.bound = false;
        s.ifindex = 0;
        s.pendingError = 0;
        drainLocked(s);
    }
}

CANSTUB_EXPORT void canstub_fail_next(enum canstub_call call, int errnum)
{
    if (call < 0 || call >= CANSTUB_CALL_COUNT)
        return;
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.faults[call] = errnum;
}

CANSTUB_EXPORT int canstub_inject(int fd, const void *record, size_t size, int msg_flags)
{
    if (!isStandIn(fd))
        return fail(EBADF);
    Access access(fd);
    if (!access)
        return fail(EBADF);
    if (size > maxInjectedSize || (size > 0 && !record))
        return fail(EINVAL);
    const RawSocket &s = access.socket();
    if (!queueLocked(s, msg_flags, s.bound ? s.ifindex : 0, record, size))
        return fail(EAGAIN);
    return access.succeed(0);
}

CANSTUB_EXPORT size_t canstub_written_count(const char *ifname)
{
    if (!ifname)
        return 0;
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    const Interface *interface = interfaceByName(m, ifname);
    return interface ? interface->written.size() : 0;
}

CANSTUB_EXPORT long canstub_written_record(const char *ifname, size_t index, void *buf, size_t bufsize)
{
    if (!ifname)
        return -1;
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    const Interface *interface = interfaceByName(m, ifname);
    if (!interface || index >= interface->written.size())
        return -1;
    const std::vector<unsigned char> &record = interface->written[index];
    if (buf)
        std::memcpy(buf, record.data(), std::min(bufsize, record.size()));
    return long(record.size());
}

CANSTUB_EXPORT void canstub_clear_written(const char *ifname)
{
    if (!ifname)
        return;
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (Interface *interface = interfaceByName(m, ifname))
        interface->written.clear();
}

// SPDX-License-Identifier: MIT
// What a CAN raw socket does, on raw sockets alone: the same test runs on the kernel stand-in
// (host tier) and on a Linux 6.1 kernel with vcan0 (MTU 72), vcan1 (MTU 16) and vcan2 (down).
// Everything asserted outside REQUIRE_STAND_IN is what that kernel does.

#include "gsusbadapter.h"
#include "guestsettings.h"
#include "linkstate.h"
#include "records.h"
#include "slcanadapter.h"
#include "testbus.h"

#include <QtCore/qbytearray.h>
#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qfile.h>
#include <QtCore/qscopeguard.h>
#include <QtCore/qsocketnotifier.h>
#include <QtCore/qvector.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <linux/ethtool.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/net_tstamp.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/time_types.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

namespace {

// Family and interface index: what raw_recvmsg() reports as the sender's address length, and
// the shortest address raw_bind() takes.
constexpr socklen_t minimumAddressLength = offsetof(sockaddr_can, can_ifindex) + sizeof(int);
// How long to wait for a record that must not come. Frames loop back in the kernel's receive
// path right after write() returns; the checks for absent records run after the present ones.
constexpr int quietMs = 50;
// Upper bound for a record that must come: poll() returns as soon as it is there, so the full
// second is spent in failing runs only.
constexpr int arrivalMs = 1000;
// The two sizes as int: CAN_MTU and CANFD_MTU are sizeof expressions, and a QtTest row must be
// filled with exactly the type its column was declared with. Here that is 16 and 72 bytes.
constexpr int classicSize = CAN_MTU;
constexpr int fdSize = CANFD_MTU;

// Owns a descriptor and closes it at the end of the scope. QVERIFY and QCOMPARE return from the
// test function when they fail, so cleanup written at the end of a test would be skipped. Copying
// is disabled because two owners would close the same number twice, and by then it may belong to
// another file.
class Fd
{
public:
    // Takes ownership of whatever socket() or openSocket() returned, -1 included, so that the
    // caller can test isValid() afterwards.
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    // Lends the descriptor; the object still closes it, so the result must not be kept beyond the
    // object's life or closed by hand.
    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }

private:
    int m_fd;
};

// On the kernel tier other tests may use the same interfaces at the same time: every frame of
// this test carries this tag in data[0..3], and receiving skips records without it.
quint32 runTag()
{
    // Computed once, at the first call, so all records of one run carry the same tag. The product
    // wraps in unsigned 32-bit arithmetic, and as the multiplier is odd, two different process ids
    // give two different products: processes started in the same second still get different tags.
    static const quint32 tag = (quint32(::getpid()) * 2654435761U) ^ quint32(std::time(nullptr));
    return tag;
}

// Looks up the index of an interface through a short-lived unbound socket. A failing socket() and
// a failing lookup both give -1; 0 is no valid index, since bind() takes it for "all interfaces".
int interfaceIndex(const char *name)
{
    Fd fd(::socket(AF_CAN, SOCK_RAW, CAN_RAW));
    // Zeroed first: strncpy() copies at most IFNAMSIZ - 1 bytes, so the last byte stays 0 and ends
    // even a name that fills the field.
    ifreq request = {};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (!fd.isValid() || ::ioctl(fd.get(), SIOCGIFINDEX, &request) < 0)
        return -1;
    return request.ifr_ifindex;
}

// A non-blocking raw socket bound to ifindex (0: all interfaces), or unbound for -1.
int openSocket(int ifindex)
{
    // Non-blocking, so that a receive without MSG_DONTWAIT on an empty queue fails with EAGAIN.
    // The recvmmsg() calls of batchReceive() and the second receive in wokenWithError() would hang
    // otherwise.
    const int fd = ::socket(AF_CAN, SOCK_RAW | SOCK_NONBLOCK, CAN_RAW);
    // One exit for two cases: a failed socket() passes its -1 on, and a negative index asks for a
    // socket that stays unbound.
    if (fd < 0 || ifindex < 0)
        return fd;
    sockaddr_can address = {};
    address.can_family = AF_CAN;
    address.can_ifindex = ifindex;
    // A refused bind() must not leak the descriptor: the caller sees just -1 and has nothing left
    // to close.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The option length is exactly that of an int, the one length these options accept (optionErrors()
// tries others). A bool passed as value arrives as 0 or 1.
bool setInt(int fd, int option, int value)
{
    return ::setsockopt(fd, SOL_CAN_RAW, option, &value, sizeof(value)) == 0;
}

// An empty array is a request of its own: with length 0 the socket's filter list becomes empty and
// no data frame passes any more. That differs from a new socket, whose single filter of identifier
// 0 and mask 0 passes every data frame.
bool setFilters(int fd, const QByteArray &filters)
{
    return ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, filters.constData(),
                        socklen_t(filters.size())) == 0;
}

// Lays the filters out back to back, 8 bytes each, in the order given. That is the form in which
// CAN_RAW_FILTER takes them and gives them back, so the result serves both as input and as the
// expected value.
QByteArray filterBytes(std::initializer_list<can_filter> filters)
{
    QByteArray bytes;
    for (const can_filter &f : filters)
        bytes.append(reinterpret_cast<const char *>(&f), sizeof(f));
    return bytes;
}

using TestRecords::intBytes;
// The form in which a written record is expected at a receiver. recordSizes() and
// optionsBeforeBind() compare with this and not with the bytes handed to write().
const auto asDelivered = TestRecords::withFdfMark;

// A record of this test: identifier, length byte, the tag, and a serial number in data[4..7].
QByteArray frameRecord(canid_t id, int size = CAN_MTU, int length = CAN_MAX_DLEN)
{
    // Counts up with each call, so no two records of a run are equal until it wraps. Comparing
    // whole records therefore shows which write arrived, in what order, and whether one came
    // twice.
    static quint32 serial = 0;
    const quint32 tag = runTag();
    ++serial;
    QByteArray tagged(reinterpret_cast<const char *>(&tag), sizeof(tag));
    // Tag and serial number make 8 bytes, just what the data part of a classic frame holds. The
    // length byte is set from the argument and may be out of range on purpose, as in
    // writeResults().
    tagged.append(reinterpret_cast<const char *>(&serial), sizeof(serial));
    return TestRecords::record(size, id, length, tagged);
}

// One write() is one frame, and its size alone tells the kernel which kind: 16 bytes for classic,
// 72 for CAN FD. The caller gets the raw result, with errno set when it is -1.
ssize_t writeRecord(int fd, const QByteArray &record)
{
    return ::write(fd, record.constData(), size_t(record.size()));
}

// Result of one recvmsg(). The initial values mean "nothing received" and stay in place when the
// call fails.
struct Received
{
    // What recvmsg() returned: the bytes copied, which is less than the record's own size when
    // MSG_TRUNC is set in flags.
    ssize_t size = -1;
    int flags = 0;
    socklen_t nameLength = 0;
    sockaddr_can address = {};
    QByteArray record;   // the bytes that arrived
};

// One recvmsg() with a buffer of bufferSize bytes and room for the sender's address.
ssize_t receiveOnce(int fd, int bufferSize, int flags, Received *received)
{
    // Holds at least one byte, so that data() points to storage of its own when bufferSize is 0,
    // while the iovec below still announces a length of 0.
    QByteArray buffer(qMax(bufferSize, 1), '\0');
    iovec vector = { buffer.data(), size_t(bufferSize) };
    sockaddr_can address = {};
    msghdr message = {};
    message.msg_name = &address;
    // Read and written by the kernel: the room for the address on the way in, the length of the
    // reported address on the way out.
    message.msg_namelen = sizeof(address);
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd, &message, flags);
    // Zero is a success: an empty record, or a buffer without room. Only a negative result leaves
    // the caller's structure untouched.
    if (n >= 0) {
        received->size = n;
        received->flags = message.msg_flags;
        received->nameLength = message.msg_namelen;
        received->address = address;
        received->record = buffer.left(int(n));
    }
    return n;
}

// Waits at most timeoutMs for the next record of this test, skipping those of others, and
// receives it with a buffer of bufferSize bytes.
bool receiveOwn(int fd, Received *received, int timeoutMs, int bufferSize = CANFD_MTU)
{
    // One deadline for the whole call: after a record of another test, poll() gets what is left of
    // the timeout and not a new one. Once the time is over it polls with 0, which still finds a
    // record that is already queued.
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        pollfd waiting = { fd, POLLIN, 0 };
        if (::poll(&waiting, 1, int(deadline.remainingTime())) <= 0)
            return false;
        // Looks at the record without taking it, with room for the largest frame. The tag has to
        // be checked before the real receive, because the caller's buffer may be too small to hold
        // it: recordSizes() passes 8 and even 0 bytes.
        Received peeked;
        if (receiveOnce(fd, CANFD_MTU, MSG_PEEK | MSG_DONTWAIT, &peeked) < 0) {
            // poll() announced something that is gone or was not a record; wait on. Any other
            // errno, such as a pending ENETDOWN of the socket, ends the wait with false.
            if (errno == EAGAIN)
                continue;
            return false;
        }
        const quint32 tag = runTag();
        // The data part starts at offset 8 in can_frame and canfd_frame alike, so a record needs 8
        // + 4 = 12 bytes to hold the tag. A shorter one counts as foreign.
        const bool ours = peeked.size >= 12
                && std::memcmp(peeked.record.constData() + 8, &tag, sizeof(tag)) == 0;
        // Now taken from the queue, with the caller's buffer size, so that truncation shows in the
        // result.
        if (ours)
            return receiveOnce(fd, bufferSize, MSG_DONTWAIT, received) >= 0;
        // Received again without MSG_PEEK to remove the foreign record; otherwise the next round
        // would look at the same one forever.
        receiveOnce(fd, CANFD_MTU, MSG_DONTWAIT, &peeked);
    }
}

// True when no record with this run's tag came within the timeout. A record that does come is
// taken from the queue, so a failed check changes what later receives see. Call it after a record
// that must have arrived, so that the short wait is enough.
bool nothingArrives(int fd, int timeoutMs = quietMs)
{
    Received received;
    return !receiveOwn(fd, &received, timeoutMs);
}

// Widened before the multiplication: today's seconds times 1000000 do not fit in 32 bits. For
// example 2 s and 5 us give 2000005.
qint64 microseconds(const timeval &t)
{
    return qint64(t.tv_sec) * 1000000 + t.tv_usec;
}

// Wall-clock time, the clock that socket time stamps use. A monotonic clock has another origin and
// could not be compared with them.
qint64 now()
{
    timeval t;
    ::gettimeofday(&t, nullptr);
    return microseconds(t);
}

// Allows one second on either side. With before = 10000000 and after = 10200000, stamps from
// 9000000 to 11200000 pass: enough to tell a wrong clock or unit from a right one, without asking
// for precision.
bool stampIsNear(qint64 stamp, qint64 before, qint64 after)
{
    return stamp >= before - 1000000 && stamp <= after + 1000000;
}

// Reads an int option, -1 when it cannot be read. The options asked for here have no negative
// values, so a refusal cannot be mistaken for a setting.
int intOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof(value);
    return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

// The file holds a decimal number and a newline, hence trimmed(). A file that cannot be opened
// gives -1 and text that is no int gives 0, so callers that calculate with a maximum check first
// that it is above 0.
int sysctlValue(const char *name)
{
    QFile file(QLatin1String("/proc/sys/net/core/") + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : -1;
}

// A receive with room for a control message: what it reports besides the record.
struct Controlled
{
    // As in Received, the initial values stay when the receive fails.
    ssize_t size = -1;
    int flags = 0;
    // msg_controllen after the call: the bytes of control data written, not the room that was
    // offered.
    size_t controlLength = 0;
    QByteArray control;   // the bytes written into msg_control
    QByteArray record;
};

// Receives one record without waiting and without asking for the sender's address. noBuffer passes
// a null msg_control while msg_controllen still states controlRoom, a combination that
// controlRoom_data() covers.
ssize_t receiveWithControl(int fd, int controlRoom, Controlled *received, bool noBuffer = false)
{
    QByteArray record(CANFD_MTU, '\0');
    // Filled with a non-zero pattern, so that bytes which msg_controllen counts but nobody wrote
    // do not pass for zeros. At least one byte, as in receiveOnce().
    QByteArray control(qMax(controlRoom, 1), '\x5A');
    iovec vector = { record.data(), size_t(record.size()) };
    msghdr message = {};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = noBuffer ? nullptr : control.data();
    message.msg_controllen = size_t(controlRoom);
    const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n >= 0) {
        received->size = n;
        received->flags = message.msg_flags;
        received->controlLength = message.msg_controllen;
        // Cut to what the kernel says it wrote; controlMessages() and the tests then parse these
        // bytes without seeing the fill pattern behind them.
        received->control = control.left(int(message.msg_controllen));
        received->record = record.left(int(n));
    }
    return n;
}

// Writes a record of this test from sender and receives it on listener with room for a
// control message; false when it did not arrive.
bool sendAndReceiveWithControl(int sender, int listener, int controlRoom, Controlled *received,
                               bool noBuffer = false)
{
    // Does not skip records of others: the first one in the queue must equal the one just written.
    // The listener's queue therefore has to be empty beforehand, and a foreign frame in between
    // makes the result false.
    const QByteArray record = frameRecord(0x6B);
    if (writeRecord(sender, record) != CAN_MTU)
        return false;
    pollfd waiting = { listener, POLLIN, 0 };
    // The order of the three conditions matters: the receive does not wait, so poll() has to see
    // the record first, and the comparison needs what the receive stored.
    return ::poll(&waiting, 1, arrivalMs) == 1 && receiveWithControl(listener, controlRoom, received, noBuffer) == CAN_MTU
            && received->record == record;
}

// The control messages of a receive, in order: each one's type, and the 32-bit count of an
// SO_RXQ_OVFL one (0 for the others).
QVector<QPair<int, quint32>> controlMessages(const Controlled &received)
{
    // A copy, because msg_control is a pointer to non-const data while the result passed in is
    // const. The headers found below point into this copy.
    QByteArray control = received.control;
    msghdr message = {};
    message.msg_control = control.data();
    message.msg_controllen = size_t(control.size());
    QVector<QPair<int, quint32>> result;
    // The CMSG macros step over the padding between messages and stop at the end given by
    // msg_controllen; an empty buffer yields no first header and so an empty result.
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        quint32 count = 0;
        // The length is checked before the copy: a message that was cut short for lack of room
        // keeps the count 0 instead of being read beyond its end.
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(count)))
            std::memcpy(&count, CMSG_DATA(c), sizeof(count));
        // Type numbers have a meaning only within their level, so a message of another level is
        // listed as -1 and cannot pass for a time stamp or a count.
        result.append({ c->cmsg_level == SOL_SOCKET ? c->cmsg_type : -1, count });
    }
    return result;
}

// The drop count attached to a received record, -1 when none was.
qint64 dropCountOf(const Controlled &received)
{
    // The result is 64 bits wide so that -1 (nothing attached) stays distinct from 0xFFFFFFFF, a
    // count that droppedByTheStandIn() does reach.
    for (const auto &message : controlMessages(received)) {
        if (message.first == SO_RXQ_OVFL)
            return message.second;
    }
    return -1;
}

// What a CAN frame's buffer charges to a socket's receive buffer: 768 bytes in Linux 6.1 on
// x86_64 (the stand-in's), 960 in 6.12.
int frameTrueSize()
{
    // initTestCase() makes sure that this is above 0 before a test divides by it.
    return TestBus::frameCharge();
}

// SO_MEMINFO's array, or all zero.
QVector<quint32> memInfo(int fd)
{
    QVector<quint32> values(SK_MEMINFO_VARS);
    socklen_t length = socklen_t(sizeof(quint32) * SK_MEMINFO_VARS);
    // A shorter answer counts as a failure too. The zeros then returned cannot equal the size of a
    // receive buffer, so memoryInfo() notices.
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, values.data(), &length) != 0 || length != sizeof(quint32) * SK_MEMINFO_VARS)
        values.fill(0);
    return values;
}

// What a link request got: whether anything answered within the wait, the errno of an
// NLMSG_ERROR (0: acknowledged), and for RTM_GETLINK the link's bit rate and up flag.
struct LinkAnswer
{
    bool answered = false;
    int error = 0;
    quint32 bitRate = 0;
    bool up = false;
};

void appendAttribute(QByteArray *message, quint16 type, const void *data, int size)
{
    rtattr attribute = {};
    attribute.rta_type = type;
    attribute.rta_len = quint16(RTA_LENGTH(size));
    message->append(reinterpret_cast<const char *>(&attribute), sizeof(attribute));
    message->append(static_cast<const char *>(data), size);
    message->append(QByteArray(int(RTA_ALIGN(message->size())) - message->size(), '\0'));
}

// An rtnetlink request of the link, as ip sends it: RTM_GETLINK, or RTM_NEWLINK with
// NLM_F_ACK that brings the link up or down (up: 1 or 0; -1 leaves it) and sets a bit rate
// (0: none).
LinkAnswer linkRequest(int ifindex, quint16 type, int up = -1, quint32 bitRate = 0)
{
    LinkAnswer result;
    QByteArray message(NLMSG_HDRLEN, '\0');
    ifinfomsg link = {};
    link.ifi_family = AF_UNSPEC;
    link.ifi_index = ifindex;
    if (up >= 0) {
        link.ifi_change = IFF_UP;
        link.ifi_flags = up ? IFF_UP : 0;
    }
    message.append(reinterpret_cast<const char *>(&link), sizeof(link));
    if (bitRate != 0) {
        QByteArray data;
        can_bittiming timing = {};
        timing.bitrate = bitRate;
        appendAttribute(&data, IFLA_CAN_BITTIMING, &timing, sizeof(timing));
        QByteArray info;
        appendAttribute(&info, IFLA_INFO_KIND, "can", 3);
        appendAttribute(&info, IFLA_INFO_DATA, data.constData(), data.size());
        appendAttribute(&message, IFLA_LINKINFO, info.constData(), info.size());
    }
    auto *header = reinterpret_cast<nlmsghdr *>(message.data());
    header->nlmsg_len = quint32(message.size());
    header->nlmsg_type = type;
    header->nlmsg_flags = quint16(NLM_F_REQUEST | (type == RTM_NEWLINK ? NLM_F_ACK : 0));
    header->nlmsg_seq = 7;

    Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    if (!fd.isValid() || ::sendto(fd.get(), message.constData(), size_t(message.size()), 0,
                                  reinterpret_cast<const sockaddr *>(&kernel), sizeof(kernel)) != message.size())
        return result;
    pollfd waiting = { fd.get(), POLLIN, 0 };
    if (::poll(&waiting, 1, 200) != 1)
        return result;
    QByteArray answer(8192, '\0');
    const ssize_t size = ::recvfrom(fd.get(), answer.data(), size_t(answer.size()), 0, nullptr, nullptr);
    const auto *reply = reinterpret_cast<const nlmsghdr *>(answer.constData());
    if (size < ssize_t(NLMSG_HDRLEN) || !NLMSG_OK(reply, int(size)) || reply->nlmsg_seq != 7)
        return result;
    result.answered = true;
    if (reply->nlmsg_type == NLMSG_ERROR) {
        result.error = -static_cast<const nlmsgerr *>(NLMSG_DATA(reply))->error;
        return result;
    }
    const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(reply));
    result.up = info->ifi_flags & IFF_UP;
    int length = int(IFLA_PAYLOAD(reply));
    for (auto *attribute = IFLA_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if ((attribute->rta_type & NLA_TYPE_MASK) != IFLA_LINKINFO)
            continue;
        int infoLength = int(RTA_PAYLOAD(attribute));
        for (auto *nested = static_cast<const rtattr *>(RTA_DATA(attribute)); RTA_OK(nested, infoLength);
             nested = RTA_NEXT(nested, infoLength)) {
            if ((nested->rta_type & NLA_TYPE_MASK) != IFLA_INFO_DATA)
                continue;
            int dataLength = int(RTA_PAYLOAD(nested));
            for (auto *can = static_cast<const rtattr *>(RTA_DATA(nested)); RTA_OK(can, dataLength);
                 can = RTA_NEXT(can, dataLength)) {
                if (can->rta_type == IFLA_CAN_BITTIMING && RTA_PAYLOAD(can) >= sizeof(can_bittiming))
                    result.bitRate = static_cast<const can_bittiming *>(RTA_DATA(can))->bitrate;
            }
        }
    }
    return result;
}

} // namespace

class tst_KernelModel : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs this before the other slots and skips them all when it fails, so the tests can
    // rely on valid indexes.
    void initTestCase();

    void delivery_data();
    void delivery();
    void receiveFilters_data();
    void receiveFilters();
    void recordSizes_data();
    void recordSizes();
    void writeResults_data();
    void writeResults();
    void optionErrors_data();
    void optionErrors();
    void optionRoundTrip_data();
    void optionRoundTrip();
    void interfaceLookup_data();
    void interfaceLookup();
    void bindResults_data();
    void bindResults();
    void timeStamps();
    void stampBeforeAsking();
    void timeStampOption_data();
    void timeStampOption();
    void controlRoom_data();
    void controlRoom();
    void optionsBeforeBind();
    void socketBuffers_data();
    void socketBuffers();
    void forcedReceiveBuffer();
    void receiveQueueOverflow_data();
    void receiveQueueOverflow();
    void memoryInfo();
    void timeStamping_data();
    void timeStamping();
    void timeStampingInfo();
    void batchReceive_data();
    void batchReceive();
    void batchReceiveErrorAfterRecords();
    void wokenWithError_data();
    void wokenWithError();
    void socketIdentity();

    void injection_data();
    void injection();
    void faults_data();
    void faults();
    void writtenLog();
    void interfaceChanges();
    void blockedTransmit_data();
    void blockedTransmit();
    void droppedByTheStandIn();
    void controllerLinkChanges();

    void echoFlag_data();
    void echoFlag();
    void echoDelivery_data();
    void echoDelivery();
    void heldUntilSent_data();
    void heldUntilSent();
    void framesNotSent();
    void ownFramesDropped_data();
    void ownFramesDropped();
    void unacknowledged_data();
    void unacknowledged();
    void busOff();
    void errorCounters_data();
    void errorCounters();
    void alias_data();
    void alias();
    void samplePoint_data();
    void samplePoint();

private:
    int indexOf(const QString &name) const;

    // Indexes of the CAN FD, the classic and the down interface, filled in by initTestCase(); -1
    // until then.
    int m_fdIndex = -1;
    int m_classicIndex = -1;
    int m_downIndex = -1;
};

// Gives -1 for a name that is none of the three buses. openSocket() takes -1 for "leave unbound",
// so a mistyped name in a table would not fail here but show as ENXIO at a write.
int tst_KernelModel::indexOf(const QString &name) const
{
    if (name == QLatin1String(TestBus::fdBus))
        return m_fdIndex;
    if (name == QLatin1String(TestBus::classicBus))
        return m_classicIndex;
    if (name == QLatin1String(TestBus::downBus))
        return m_downIndex;
    return -1;
}

void tst_KernelModel::initTestCase()
{
    // Comes before the lookups, which can find just those interfaces that exist by then.
    TestBus::initTier();
    m_fdIndex = interfaceIndex(TestBus::fdBus);
    m_classicIndex = interfaceIndex(TestBus::classicBus);
    m_downIndex = interfaceIndex(TestBus::downBus);
    // Measured on vcan0 before anything of the test listens there.
    QVERIFY(TestBus::frameCharge() > 0);
    // Above 0 and not merely different from -1: binding to index 0 would listen on all interfaces,
    // and the tests for a single one would prove nothing.
    QVERIFY(m_fdIndex > 0);
    QVERIFY(m_classicIndex > 0);
    QVERIFY(m_downIndex > 0);
}

// All four combinations of the two options. The last row matters most: without loopback the sender
// gets no copy either, even though it asks for its own frames.
void tst_KernelModel::delivery_data()
{
    QTest::addColumn<bool>("loopback");
    QTest::addColumn<bool>("recvOwnMsgs");

    QTest::newRow("loopback, own frames off") << true << false;
    QTest::newRow("loopback, own frames on") << true << true;
    QTest::newRow("no loopback") << false << false;
    QTest::newRow("no loopback, own frames on") << false << true;
}

// Loopback reaches every other socket on the interface and on "all interfaces", and the sender
// only with CAN_RAW_RECV_OWN_MSGS; MSG_CONFIRM marks the sender's own copy.
void tst_KernelModel::delivery()
{
    QFETCH(bool, loopback);
    QFETCH(bool, recvOwnMsgs);

    // Four roles: the writer, a second socket on the same interface, one bound to all interfaces,
    // and one on another interface that must stay silent.
    Fd sender(TestBus::openPeerSocket(TestBus::classicBus, false));
    Fd listener(TestBus::openPeerSocket(TestBus::classicBus, false));
    Fd anywhere(openSocket(0));
    Fd elsewhere(TestBus::openPeerSocket(TestBus::fdBus, true));
    QVERIFY(sender.isValid() && listener.isValid() && anywhere.isValid() && elsewhere.isValid());
    // Both options go on the sender alone. Loopback belongs to the socket that writes and decides
    // for all receivers; the own-frames option belongs to the socket that receives, which here is
    // the sender as well.
    QVERIFY(setInt(sender.get(), CAN_RAW_LOOPBACK, loopback));
    QVERIFY(setInt(sender.get(), CAN_RAW_RECV_OWN_MSGS, recvOwnMsgs));

    const QByteArray record = frameRecord(0x123);
    QCOMPARE(writeRecord(sender.get(), record), ssize_t(CAN_MTU));

    // Compares these three bits and masks out the rest, so another bit in msg_flags does not
    // matter here.
    const int flagsOfInterest = MSG_DONTROUTE | MSG_CONFIRM | MSG_TRUNC;
    for (int fd : { listener.get(), anywhere.get() }) {
        Received received;
        // Without loopback the expected result is false, after the short wait; with it the long
        // limit applies, which a passing run does not use up.
        QCOMPARE(receiveOwn(fd, &received, loopback ? arrivalMs : quietMs), loopback);
        if (!loopback)
            continue;
        QCOMPARE(received.record, record);
        // MSG_DONTROUTE marks a frame that was sent on this host. MSG_CONFIRM must be missing,
        // since neither of these two sockets wrote it.
        QCOMPARE(received.flags & flagsOfInterest, MSG_DONTROUTE);
        QCOMPARE(received.address.can_family, sa_family_t(AF_CAN));
        // For the socket bound to all interfaces this address is the one way to learn where the
        // frame came from.
        QCOMPARE(received.address.can_ifindex, m_classicIndex);
        // A range instead of one value: the reported length may end right after can_ifindex or
        // cover the whole structure.
        QVERIFY(received.nameLength >= minimumAddressLength);
        QVERIFY(received.nameLength <= sizeof(sockaddr_can));
    }

    Received own;
    const bool ownExpected = loopback && recvOwnMsgs;
    QCOMPARE(receiveOwn(sender.get(), &own, ownExpected ? arrivalMs : quietMs), ownExpected);
    if (ownExpected) {
        QCOMPARE(own.record, record);
        QCOMPARE(own.flags & flagsOfInterest, MSG_DONTROUTE | MSG_CONFIRM);
        QCOMPARE(own.address.can_ifindex, m_classicIndex);
    }

    // One copy each, and nothing on another interface.
    QVERIFY(nothingArrives(listener.get()));
    // These waits for absent records come last, when the copies that were expected have been read;
    // a second copy would turn up here.
    QVERIFY(nothingArrives(anywhere.get()));
    QVERIFY(nothingArrives(sender.get()));
    QVERIFY(nothingArrives(elsewhere.get()));
}

// An ordinary filter passes a frame when (frame id & mask) == (filter id & mask), and
// CAN_INV_FILTER reverses the answer. The flag bits for extended, remote and error frames are part
// of the identifier, so they count only when the mask includes them. Error frames are matched
// separately, by the class bits they share with an error mask.
void tst_KernelModel::receiveFilters_data()
{
    QTest::addColumn<bool>("setFilters");
    QTest::addColumn<QByteArray>("filters");
    QTest::addColumn<quint32>("errorMask");
    QTest::addColumn<bool>("join");
    QTest::addColumn<quint32>("frameId");
    QTest::addColumn<int>("copies");

    const QByteArray none;
    const quint32 busOff = CAN_ERR_FLAG | CAN_ERR_BUSOFF;
    // The mask leaves out CAN_EFF_FLAG, so this filter does not ask whether a frame is standard or
    // extended; the next one does.
    const QByteArray exactSff = filterBytes({ { 0x123, CAN_SFF_MASK } });
    const QByteArray sffOnly = filterBytes({ { 0x123, CAN_SFF_MASK | CAN_EFF_FLAG } });
    // Standard frames wanted, but with the 29-bit mask. The kernel cuts such a mask to the 11 bits
    // a standard identifier has, which the rows using it rely on.
    const QByteArray sffByEffMask = filterBytes({ { 0x123, CAN_EFF_MASK | CAN_EFF_FLAG } });
    const QByteArray exactEff = filterBytes({ { CAN_EFF_FLAG | 0x12345, CAN_EFF_MASK | CAN_EFF_FLAG } });
    const QByteArray remote = filterBytes({ { CAN_RTR_FLAG | 0x123, CAN_SFF_MASK | CAN_RTR_FLAG } });
    const QByteArray inverted = filterBytes({ { CAN_INV_FILTER | 0x123, CAN_SFF_MASK } });
    // CAN_ERR_FLAG in the mask turns a filter into an error-class entry: it passes error frames
    // that share a class bit with the mask and looks at no data frame.
    const QByteArray errorEntry = filterBytes({ { 0, CAN_ERR_FLAG | CAN_ERR_BUSOFF } });
    // Identifier 0x123 matches both entries: & 0x7FF gives 0x123, & 0x700 gives 0x100. Identifier
    // 0x124 matches the second one alone, which separates joined filters from ordinary ones.
    const QByteArray overlapping = filterBytes({ { 0x123, CAN_SFF_MASK }, { 0x100, 0x700 } });

    // In the rows called default the filters are not touched, so the new socket's pass-all entry
    // is in force. It covers data and remote frames of both formats, but no error frames.
    QTest::newRow("default passes SFF") << false << none << 0U << false << 0x123U << 1;
    QTest::newRow("default passes EFF") << false << none << 0U << false << (CAN_EFF_FLAG | 0x12345U) << 1;
    QTest::newRow("default passes RTR") << false << none << 0U << false << (CAN_RTR_FLAG | 0x123U) << 1;
    QTest::newRow("default drops error frame") << false << none << 0U << false << busOff << 0;
    // Here an empty list is really set, which is the opposite of the default: nothing passes. The
    // rows after it build on this to show the error mask at work by itself.
    QTest::newRow("no filters drop data frame") << true << none << 0U << false << 0x123U << 0;
    QTest::newRow("error mask passes its class") << true << none << quint32(CAN_ERR_BUSOFF) << false << busOff << 1;
    QTest::newRow("error mask of another class") << true << none << quint32(CAN_ERR_CRTL) << false << busOff << 0;
    // The frame's identifier has the same value as the class bit but lacks CAN_ERR_FLAG, so it is
    // an ordinary data frame and the error mask does not apply.
    QTest::newRow("error mask ignores data frame") << true << none << quint32(CAN_ERR_BUSOFF) << false
                                                   << quint32(CAN_ERR_BUSOFF) << 0;
    QTest::newRow("exact SFF passes its id") << true << exactSff << 0U << false << 0x123U << 1;
    QTest::newRow("exact SFF drops other id") << true << exactSff << 0U << false << 0x124U << 0;
    // 0xABC123 & 0x7FF is 0x123, and the extended flag is not in the mask, so the extended frame
    // passes a filter written for a standard one.
    QTest::newRow("SFF mask passes EFF with same low bits") << true << exactSff << 0U << false
                                                            << (CAN_EFF_FLAG | 0xABC123U) << 1;
    QTest::newRow("SFF only passes SFF") << true << sffOnly << 0U << false << 0x123U << 1;
    QTest::newRow("SFF only drops EFF") << true << sffOnly << 0U << false << (CAN_EFF_FLAG | 0x123U) << 0;
    // By the plain rule 0x923 would differ from 0x123. As the mask is cut to 11 bits, 0x923 &
    // 0x7FF = 0x123 is compared, and the frame passes.
    QTest::newRow("SFF only ignores bits above 11") << true << sffByEffMask << 0U << false << 0x923U << 1;
    QTest::newRow("SFF only by EFF mask passes RTR") << true << sffByEffMask << 0U << false
                                                     << (CAN_RTR_FLAG | 0x123U) << 1;
    QTest::newRow("exact EFF passes its id") << true << exactEff << 0U << false << (CAN_EFF_FLAG | 0x12345U) << 1;
    // 0x345 equals the low 11 bits of 0x12345, so the frame looks alike in its lower part; the
    // extended flag and the higher bits in the mask keep it out.
    QTest::newRow("exact EFF drops SFF") << true << exactEff << 0U << false << 0x345U << 0;
    QTest::newRow("exact EFF without RTR in mask passes RTR")
            << true << exactEff << 0U << false << (CAN_EFF_FLAG | CAN_RTR_FLAG | 0x12345U) << 1;
    QTest::newRow("RTR filter passes remote frame") << true << remote << 0U << false << (CAN_RTR_FLAG | 0x123U) << 1;
    QTest::newRow("RTR filter drops data frame") << true << remote << 0U << false << 0x123U << 0;
    QTest::newRow("inverted drops its id") << true << inverted << 0U << false << 0x123U << 0;
    QTest::newRow("inverted passes other id") << true << inverted << 0U << false << 0x124U << 1;
    // By the rule for data frames the inverted filter would let this identifier through. Error
    // frames do not go through these filters, so it still gets nothing.
    QTest::newRow("inverted drops error frame") << true << inverted << 0U << false << busOff << 0;
    QTest::newRow("error entry passes its class") << true << errorEntry << 0U << false << busOff << 1;
    QTest::newRow("error entry ignores data frame") << true << errorEntry << 0U << false
                                                    << quint32(CAN_ERR_BUSOFF) << 0;
    // Both entries match, yet the socket gets the frame once, as delivery is per socket and not
    // per filter.
    QTest::newRow("overlapping filters deliver once") << true << overlapping << 0U << false << 0x123U << 1;
    QTest::newRow("error mask and error entry deliver once")
            << true << errorEntry << quint32(CAN_ERR_BUSOFF) << false << busOff << 1;
    // Only the second of the two entries matches 0x124. Without joining that would be enough for a
    // copy.
    QTest::newRow("joined filters need every one") << true << overlapping << 0U << true << 0x124U << 0;
    QTest::newRow("joined filters all matching") << true << overlapping << 0U << true << 0x123U << 1;
}

void tst_KernelModel::receiveFilters()
{
    QFETCH(bool, setFilters);
    QFETCH(QByteArray, filters);
    QFETCH(quint32, errorMask);
    QFETCH(bool, join);
    QFETCH(quint32, frameId);
    QFETCH(int, copies);

    // The test writes one frame and compares how often the listener gets it with the table; the
    // witness settles when to stop waiting.
    Fd sender(TestBus::openPeerSocket(TestBus::classicBus, false));
    Fd listener(TestBus::openPeerSocket(TestBus::classicBus, false));
    // Sees every frame, error frames too: once it has the frame, so would the listener.
    Fd witness(TestBus::openPeerSocket(TestBus::classicBus, false));
    QVERIFY(sender.isValid() && listener.isValid() && witness.isValid());
    // A new socket passes data frames already and needs the error mask in addition; with both, the
    // witness gets each kind of frame in the table.
    QVERIFY(setInt(witness.get(), CAN_RAW_ERR_FILTER, int(CAN_ERR_MASK)));
    // The fetched bool has the same name as the helper function and hides it, hence the qualified
    // call.
    if (setFilters)
        QVERIFY(::setFilters(listener.get(), filters));
    if (errorMask != 0)
        QVERIFY(setInt(listener.get(), CAN_RAW_ERR_FILTER, int(errorMask)));
    if (join)
        QVERIFY(setInt(listener.get(), CAN_RAW_JOIN_FILTERS, 1));

    const QByteArray record = frameRecord(frameId);
    QCOMPARE(writeRecord(sender.get(), record), ssize_t(CAN_MTU));
    Received seen;
    // Waiting for the witness first ties the check to an event: once the frame has been through
    // the receive path, the short wait below is enough for the rows that expect no copy.
    QVERIFY(receiveOwn(witness.get(), &seen, arrivalMs));
    QCOMPARE(seen.record, record);

    int received = 0;
    Received r;
    // Waits the long limit for copies that must come and is not entered when none is expected. The
    // check after it catches a copy too many.
    while (received < copies && receiveOwn(listener.get(), &r, arrivalMs)) {
        QCOMPARE(r.record, record);
        ++received;
    }
    QCOMPARE(received, copies);
    QVERIFY(nothingArrives(listener.get()));
}

// Whether a frame arrives depends on its size and the listener's CAN FD option; how much of it
// arrives depends on the buffer. The columns keep the two apart: -1 means not delivered, a smaller
// size with MSG_TRUNC means delivered but cut.
void tst_KernelModel::recordSizes_data()
{
    QTest::addColumn<bool>("listenerFd");
    QTest::addColumn<int>("frameSize");
    QTest::addColumn<int>("bufferSize");
    QTest::addColumn<int>("expectedSize");   // -1: not delivered
    QTest::addColumn<bool>("truncated");

    QTest::newRow("classic to classic socket") << false << classicSize << fdSize << classicSize << false;
    QTest::newRow("classic to FD socket") << true << classicSize << fdSize << classicSize << false;
    QTest::newRow("FD to FD socket") << true << fdSize << fdSize << fdSize << false;
    QTest::newRow("FD not to classic socket") << false << fdSize << fdSize << -1 << false;
    // A record is a unit: what does not fit in the buffer is lost and does not come with the next
    // receive.
    QTest::newRow("classic into 8 bytes") << false << classicSize << 8 << 8 << true;
    QTest::newRow("FD into a classic buffer") << true << fdSize << classicSize << classicSize << true;
    // Even a receive without room takes the record from the queue. Its result 0 means a truncated
    // record and not an end of file.
    QTest::newRow("classic into no buffer") << false << classicSize << 0 << 0 << true;
}

// On vcan0 (MTU 72) from a sender with CAN FD frames on.
void tst_KernelModel::recordSizes()
{
    QFETCH(bool, listenerFd);
    QFETCH(int, frameSize);
    QFETCH(int, bufferSize);
    QFETCH(int, expectedSize);
    QFETCH(bool, truncated);

    Fd sender(TestBus::openPeerSocket(TestBus::fdBus, true));
    Fd listener(TestBus::openPeerSocket(TestBus::fdBus, listenerFd));
    Fd witness(TestBus::openPeerSocket(TestBus::fdBus, true));
    QVERIFY(sender.isValid() && listener.isValid() && witness.isValid());

    const QByteArray written = frameRecord(0x2A5, frameSize);
    QCOMPARE(writeRecord(sender.get(), written), ssize_t(frameSize));
    // The witness confirms this form with a buffer that is large enough, so the listener's cut
    // copy can be compared with the start of it.
    const QByteArray record = asDelivered(written);
    Received seen;
    QVERIFY(receiveOwn(witness.get(), &seen, arrivalMs));
    QCOMPARE(seen.record, record);

    Received received;
    // receiveOwn() finds the tag with a buffer of its own, so it recognises the record even when
    // bufferSize is 8 or 0.
    QCOMPARE(receiveOwn(listener.get(), &received, expectedSize < 0 ? quietMs : arrivalMs, bufferSize),
             expectedSize >= 0);
    if (expectedSize < 0)
        return;
    QCOMPARE(received.size, ssize_t(expectedSize));
    QCOMPARE(received.record, record.left(expectedSize));
    QCOMPARE(bool(received.flags & MSG_TRUNC), truncated);
    // The rest of a truncated record must not turn up as a second one.
    QVERIFY(nothingArrives(listener.get()));
}

// A write passes several checks in turn: an interface to send on, a size of 16 or 72 bytes, CAN FD
// allowed by the socket and by the interface's MTU, the length byte, and the interface being up.
// Most rows break one of them.
void tst_KernelModel::writeResults_data()
{
    QTest::addColumn<QString>("bindTo");   // an interface, "*" for all of them, "" for unbound
    QTest::addColumn<bool>("fdFrames");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("expectedErrno");   // 0: written

    const QString fd = QLatin1String(TestBus::fdBus);
    const QString classic = QLatin1String(TestBus::classicBus);
    const QString down = QLatin1String(TestBus::downBus);

    QTest::newRow("classic on classic bus") << classic << false << classicSize << 8 << 0;
    QTest::newRow("classic on FD bus, FD frames on") << fd << true << classicSize << 8 << 0;
    QTest::newRow("classic on classic bus, FD frames on") << classic << true << classicSize << 8 << 0;
    QTest::newRow("FD on FD bus") << fd << true << fdSize << 64 << 0;
    QTest::newRow("FD without FD frames") << fd << false << fdSize << 8 << EINVAL;
    QTest::newRow("FD on classic bus") << classic << true << fdSize << 8 << EINVAL;
    // Sizes next to 16 and 72 and some far from them. No other size is a frame, not even with CAN
    // FD frames on, and a write of 0 bytes is refused too.
    for (int size : { 0, 1, 8, 15, 17, 64, 71, 73, 144 })
        QTest::addRow("%d bytes", size) << fd << true << size << 8 << EINVAL;
    QTest::newRow("classic length 9") << classic << false << classicSize << 9 << EINVAL;
    QTest::newRow("FD length 65") << fd << true << fdSize << 65 << EINVAL;
    QTest::newRow("down interface") << down << false << classicSize << 8 << ENETDOWN;
    // The pending ENETDOWN comes first, then the size is refused.
    QTest::newRow("down interface, bad size") << down << false << 17 << 8 << EINVAL;
    // The record itself is fine here; what is missing is an interface.
    QTest::newRow("unbound") << QString() << false << classicSize << 8 << ENXIO;
    // Bound, but to index 0, which names no interface to send on. It is good for receiving only,
    // and write() has no way to name a destination.
    QTest::newRow("bound to all interfaces") << QStringLiteral("*") << false << classicSize << 8 << ENXIO;
}

// Written twice: a socket bound to a down interface reports ENETDOWN first as a socket
// error, then from the send path.
void tst_KernelModel::writeResults()
{
    QFETCH(QString, bindTo);
    QFETCH(bool, fdFrames);
    QFETCH(int, size);
    QFETCH(int, length);
    QFETCH(int, expectedErrno);

    // Translates the table's notation: empty is -1 (no bind), an asterisk is 0 (all interfaces),
    // anything else the index of a named bus.
    const int ifindex = bindTo.isEmpty() ? -1 : bindTo == QLatin1String("*") ? 0 : indexOf(bindTo);
    Fd socket(openSocket(ifindex));
    QVERIFY(socket.isValid());
    QVERIFY(setInt(socket.get(), CAN_RAW_FD_FRAMES, fdFrames));
    // Frames that are written here need not come back; without loopback they do not reach the
    // sockets of other tests.
    QVERIFY(setInt(socket.get(), CAN_RAW_LOOPBACK, 0));

    // Built at full size and then cut or extended, so size and length byte can be chosen
    // independently, as in a 16-byte record that claims 9 data bytes.
    QByteArray record = frameRecord(0x321, CANFD_MTU, length);
    record.resize(size);
    // For the 17-byte row on the down interface this gives ENETDOWN and then EINVAL: the first
    // attempt uses up the error left by bind(), the second gets as far as the size check. The
    // other rows give the same result twice.
    for (int attempt = 0; attempt < 2; ++attempt) {
        errno = 0;
        const ssize_t result = writeRecord(socket.get(), record);
        if (attempt == 0 && bindTo == QLatin1String(TestBus::downBus)) {
            QCOMPARE(result, ssize_t(-1));
            QCOMPARE(errno, ENETDOWN);
        } else if (expectedErrno == 0) {
            QCOMPARE(result, ssize_t(size));
        } else {
            QCOMPARE(result, ssize_t(-1));
            QCOMPARE(errno, expectedErrno);
        }
    }
}

// Lengths are checked before values: a filter list must be a whole number of 8-byte entries, 512
// at most, and the other options take exactly 4 bytes.
void tst_KernelModel::optionErrors_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("name");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("expectedErrno");

    const int filterSize = int(sizeof(can_filter));
    QTest::newRow("filter of 7 bytes") << SOL_CAN_RAW << int(CAN_RAW_FILTER) << 7 << EINVAL;
    QTest::newRow("filter of 12 bytes") << SOL_CAN_RAW << int(CAN_RAW_FILTER) << 12 << EINVAL;
    // One more than CAN_RAW_FILTER_MAX: 513 * 8 = 4104 bytes, a multiple of 8, so the count alone
    // is the reason for the refusal.
    QTest::newRow("513 filters") << SOL_CAN_RAW << int(CAN_RAW_FILTER) << 513 * filterSize << EINVAL;
    QTest::newRow("error mask of 2 bytes") << SOL_CAN_RAW << int(CAN_RAW_ERR_FILTER) << 2 << EINVAL;
    QTest::newRow("error mask of 8 bytes") << SOL_CAN_RAW << int(CAN_RAW_ERR_FILTER) << 8 << EINVAL;
    QTest::newRow("loopback of 1 byte") << SOL_CAN_RAW << int(CAN_RAW_LOOPBACK) << 1 << EINVAL;
    QTest::newRow("own frames of 8 bytes") << SOL_CAN_RAW << int(CAN_RAW_RECV_OWN_MSGS) << 8 << EINVAL;
    QTest::newRow("FD frames of 0 bytes") << SOL_CAN_RAW << int(CAN_RAW_FD_FRAMES) << 0 << EINVAL;
    QTest::newRow("join of 2 bytes") << SOL_CAN_RAW << int(CAN_RAW_JOIN_FILTERS) << 2 << EINVAL;
    // An unknown option at the right level gives ENOPROTOOPT, a level that is not the socket's
    // gives EINVAL; the next row shows the second case.
    QTest::newRow("unknown option") << SOL_CAN_RAW << 42 << 4 << ENOPROTOOPT;
    QTest::newRow("IP level") << int(IPPROTO_IP) << int(IP_TOS) << 4 << EINVAL;
}

// A refused option leaves the socket as it was.
void tst_KernelModel::optionErrors()
{
    QFETCH(int, level);
    QFETCH(int, name);
    QFETCH(int, length);
    QFETCH(int, expectedErrno);

    Fd socket(openSocket(m_classicIndex));
    QVERIFY(socket.isValid());
    // As long as the longest length in the table, so setsockopt() has real bytes behind each
    // length. They are not 0, so an option applied in spite of the error would show below.
    const QByteArray value(513 * int(sizeof(can_filter)), '\x01');
    errno = 0;
    QCOMPARE(::setsockopt(socket.get(), level, name, value.constData(), socklen_t(length)), -1);
    QCOMPARE(errno, expectedErrno);

    // Starts with values other than the expected ones: the zeros checked below must have come from
    // the socket. Identifier 0 with mask 0 is the pass-all filter of a new socket.
    can_filter filter = { 1, 1 };
    socklen_t filterLength = sizeof(filter);
    QCOMPARE(::getsockopt(socket.get(), SOL_CAN_RAW, CAN_RAW_FILTER, &filter, &filterLength), 0);
    QCOMPARE(filterLength, socklen_t(sizeof(filter)));
    QCOMPARE(filter.can_id, canid_t(0));
    QCOMPARE(filter.can_mask, canid_t(0));
    for (int option : { CAN_RAW_ERR_FILTER, CAN_RAW_LOOPBACK, CAN_RAW_RECV_OWN_MSGS,
                        CAN_RAW_FD_FRAMES, CAN_RAW_JOIN_FILTERS }) {
        int current = -1;
        socklen_t currentLength = sizeof(current);
        QCOMPARE(::getsockopt(socket.get(), SOL_CAN_RAW, option, &current, &currentLength), 0);
        // Loopback is the one option of these that is on in a new socket.
        QCOMPARE(current, option == CAN_RAW_LOOPBACK ? 1 : 0);
    }
}

void tst_KernelModel::optionRoundTrip_data()
{
    QTest::addColumn<int>("name");
    QTest::addColumn<QByteArray>("value");      // null: keep the new socket's value
    QTest::addColumn<QByteArray>("expected");

    // As many filters as a socket may have, each with its own identifier, so a lost or exchanged
    // entry would show.
    QByteArray many;
    for (int i = 0; i < CAN_RAW_FILTER_MAX; ++i)
        many += filterBytes({ { canid_t(i), CAN_SFF_MASK } });
    const QByteArray keep;

    QTest::newRow("new socket's filter") << int(CAN_RAW_FILTER) << keep << filterBytes({ { 0, 0 } });
    // Empty but not null. The test tells the two apart with isNull(): null leaves the option
    // alone, empty sets a list of no filters.
    QTest::newRow("no filters") << int(CAN_RAW_FILTER) << QByteArray("") << QByteArray("");
    QTest::newRow("one filter") << int(CAN_RAW_FILTER) << filterBytes({ { 0x123, CAN_SFF_MASK } })
                                << filterBytes({ { 0x123, CAN_SFF_MASK } });
    QTest::newRow("512 filters") << int(CAN_RAW_FILTER) << many << many;
    QTest::newRow("new socket's error mask") << int(CAN_RAW_ERR_FILTER) << keep << intBytes(0);
    // All bits set go in; the flag bits above CAN_ERR_MASK are no error classes and do not come
    // back.
    QTest::newRow("error mask is cut to CAN_ERR_MASK") << int(CAN_RAW_ERR_FILTER) << intBytes(-1)
                                                       << intBytes(int(CAN_ERR_MASK));
    QTest::newRow("new socket's loopback") << int(CAN_RAW_LOOPBACK) << keep << intBytes(1);
    QTest::newRow("loopback off") << int(CAN_RAW_LOOPBACK) << intBytes(0) << intBytes(0);
    QTest::newRow("new socket's own frames") << int(CAN_RAW_RECV_OWN_MSGS) << keep << intBytes(0);
    QTest::newRow("own frames on") << int(CAN_RAW_RECV_OWN_MSGS) << intBytes(1) << intBytes(1);
    QTest::newRow("new socket's FD frames") << int(CAN_RAW_FD_FRAMES) << keep << intBytes(0);
    QTest::newRow("FD frames on") << int(CAN_RAW_FD_FRAMES) << intBytes(1) << intBytes(1);
    QTest::newRow("new socket's join") << int(CAN_RAW_JOIN_FILTERS) << keep << intBytes(0);
    QTest::newRow("join on") << int(CAN_RAW_JOIN_FILTERS) << intBytes(1) << intBytes(1);
}

// Read back with a buffer that is large enough, then with one that is too small: the filter
// list fails with ERANGE and the size it needs, an int option copies what fits.
void tst_KernelModel::optionRoundTrip()
{
    QFETCH(int, name);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, expected);

    // Unbound on purpose: options are stored and read back without an interface.
    Fd socket(openSocket(-1));
    QVERIFY(socket.isValid());
    if (!value.isNull()) {
        QCOMPARE(::setsockopt(socket.get(), SOL_CAN_RAW, name, value.constData(),
                              socklen_t(value.size())), 0);
    }

    // 16 bytes more than the longest list (512 * 8 + 16 = 4112), so the returned length must be
    // the option's own size and not the room offered.
    QByteArray buffer(CAN_RAW_FILTER_MAX * int(sizeof(can_filter)) + 16, '\x5A');
    socklen_t length = socklen_t(buffer.size());
    QCOMPARE(::getsockopt(socket.get(), SOL_CAN_RAW, name, buffer.data(), &length), 0);
    QCOMPARE(buffer.left(int(length)), expected);

    if (name == CAN_RAW_FILTER) {
        if (expected.isEmpty())
            return;
        // One byte short: for a single filter 7 is offered, and the call fails with ERANGE and
        // sets the length to 8. A caller can thus ask again with the right size.
        length = socklen_t(expected.size() - 1);
        errno = 0;
        QCOMPARE(::getsockopt(socket.get(), SOL_CAN_RAW, name, buffer.data(), &length), -1);
        QCOMPARE(errno, ERANGE);
        QCOMPARE(length, socklen_t(expected.size()));
    } else {
        buffer.fill('\x5A');
        // An int option handles a short buffer differently: it succeeds and copies the first 2
        // bytes.
        length = 2;
        QCOMPARE(::getsockopt(socket.get(), SOL_CAN_RAW, name, buffer.data(), &length), 0);
        QCOMPARE(length, socklen_t(2));
        // The third byte still has the fill pattern, so no more than the 2 bytes offered were
        // written.
        QCOMPARE(buffer.left(3), expected.left(2) + '\x5A');
    }
}

// An interface name must match exactly, upper and lower case included. The exception is a suffix
// after a colon, which the lookup ignores.
void tst_KernelModel::interfaceLookup_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("expected");   // empty: ENODEV
    QTest::addColumn<int>("mtu");
    QTest::addColumn<bool>("up");

    const QString fd = QLatin1String(TestBus::fdBus);
    const QString classic = QLatin1String(TestBus::classicBus);
    const QString down = QLatin1String(TestBus::downBus);
    QTest::newRow("FD bus") << fd.toLatin1() << fd << fdSize << true;
    QTest::newRow("classic bus") << classic.toLatin1() << classic << classicSize << true;
    QTest::newRow("down bus") << down.toLatin1() << down << fdSize << false;
    QTest::newRow("alias suffix") << fd.toLatin1() + ":1" << fd << fdSize << true;
    QTest::newRow("empty") << QByteArray("") << QString() << 0 << false;
    QTest::newRow("unknown") << QByteArray("nosuchcan7") << QString() << 0 << false;
    QTest::newRow("other case") << fd.toUpper().toLatin1() << QString() << 0 << false;
    QTest::newRow("prefix") << QByteArray("vcan") << QString() << 0 << false;
}

// SIOCGIFINDEX, and for the interfaces found their MTU, up flag and the name of the index.
void tst_KernelModel::interfaceLookup()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, expected);
    QFETCH(int, mtu);
    QFETCH(bool, up);

    Fd socket(openSocket(-1));
    QVERIFY(socket.isValid());
    ifreq request = {};
    // Copies at most 15 bytes into the zeroed field, which keeps a terminating 0.
    std::memcpy(request.ifr_name, name.constData(), size_t(qMin(name.size(), IFNAMSIZ - 1)));
    errno = 0;
    const int result = ::ioctl(socket.get(), SIOCGIFINDEX, &request);
    if (expected.isEmpty()) {
        QCOMPARE(result, -1);
        QCOMPARE(errno, ENODEV);
        return;
    }
    QCOMPARE(result, 0);
    QCOMPARE(request.ifr_ifindex, indexOf(expected));

    // Saved at once: index, MTU and flags share one union in ifreq, so the next ioctl overwrites
    // the index. The name lies outside the union and goes on naming the interface for the
    // following requests.
    const int index = request.ifr_ifindex;
    QCOMPARE(::ioctl(socket.get(), SIOCGIFMTU, &request), 0);
    QCOMPARE(request.ifr_mtu, mtu);
    QCOMPARE(::ioctl(socket.get(), SIOCGIFFLAGS, &request), 0);
    QCOMPARE(bool(request.ifr_flags & IFF_UP), up);
    // Cleared so that the name found below can only have come from the index.
    request = {};
    request.ifr_ifindex = index;
    QCOMPARE(::ioctl(socket.get(), SIOCGIFNAME, &request), 0);
    // For the row with the alias suffix this is the plain name without the suffix.
    QCOMPARE(QString::fromLatin1(request.ifr_name), expected);
}

// A column holds either the name of a bus or a number as text, which allows indexes that no
// interface has. The lengths test both limits: 8 bytes reach to the end of can_ifindex, and
// nothing longer than sockaddr_storage is taken.
void tst_KernelModel::bindResults_data()
{
    QTest::addColumn<int>("family");
    QTest::addColumn<QString>("interface");   // or a number: an ifindex
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("expectedErrno");

    const QString classic = QLatin1String(TestBus::classicBus);
    QTest::newRow("classic bus") << int(AF_CAN) << classic << 16 << 0;
    QTest::newRow("whole sockaddr_can") << int(AF_CAN) << classic << int(sizeof(sockaddr_can)) << 0;
    QTest::newRow("family and index only") << int(AF_CAN) << classic << int(minimumAddressLength) << 0;
    QTest::newRow("all interfaces") << int(AF_CAN) << QStringLiteral("0") << 16 << 0;
    // Binding to an interface that is down succeeds; the ENETDOWN comes later, as the socket's
    // error (see writeResults() and wokenWithError()).
    QTest::newRow("down interface") << int(AF_CAN) << QString::fromLatin1(TestBus::downBus) << 16 << 0;
    QTest::newRow("7 bytes") << int(AF_CAN) << classic << 7 << EINVAL;
    QTest::newRow("longer than sockaddr_storage") << int(AF_CAN) << classic
                                                  << int(sizeof(sockaddr_storage)) + 1 << EINVAL;
    // The length and the index are valid here, so the refusal can only be due to the family.
    QTest::newRow("other family") << int(AF_INET) << classic << 16 << EINVAL;
    QTest::newRow("unknown index") << int(AF_CAN) << QStringLiteral("9999") << 16 << ENODEV;
    QTest::newRow("negative index") << int(AF_CAN) << QStringLiteral("-1") << 16 << ENODEV;
}

void tst_KernelModel::bindResults()
{
    QFETCH(int, family);
    QFETCH(QString, interface);
    QFETCH(int, length);
    QFETCH(int, expectedErrno);

    bool isNumber = false;
    const int number = interface.toInt(&isNumber);
    sockaddr_can address = {};
    address.can_family = sa_family_t(family);
    // A text that is no number is taken for a bus name.
    address.can_ifindex = isNumber ? number : indexOf(interface);
    // Larger than sockaddr_storage, so that the row asking for one byte more than that still
    // points at memory of the test.
    QByteArray bytes(int(sizeof(sockaddr_storage)) + 16, '\0');
    std::memcpy(bytes.data(), &address, sizeof(address));

    Fd socket(openSocket(-1));
    QVERIFY(socket.isValid());
    errno = 0;
    const int result = ::bind(socket.get(), reinterpret_cast<const sockaddr *>(bytes.constData()),
                              socklen_t(length));
    if (expectedErrno == 0) {
        QCOMPARE(result, 0);
    } else {
        QCOMPARE(result, -1);
        QCOMPARE(errno, expectedErrno);
    }
}

// SIOCGSTAMP: ENOENT until a record was received, then about the time it was received.
void tst_KernelModel::timeStamps()
{
    Fd sender(TestBus::openPeerSocket(TestBus::classicBus, false));
    Fd listener(TestBus::openPeerSocket(TestBus::classicBus, false));
    QVERIFY(sender.isValid() && listener.isValid());

    timeval stamp = {};
    errno = 0;
    // This request does two things: it fails, as nothing has been received, and it makes the
    // socket keep the time of later records. The loop below depends on it.
    QCOMPARE(::ioctl(listener.get(), SIOCGSTAMP, &stamp), -1);
    QCOMPARE(errno, ENOENT);

    qint64 previous = 0;
    // The second round shows that the stamp follows the latest record and does not stay at the
    // first.
    for (int round = 0; round < 2; ++round) {
        const qint64 before = now();
        QCOMPARE(writeRecord(sender.get(), frameRecord(0x77)), ssize_t(CAN_MTU));
        Received received;
        QVERIFY(receiveOwn(listener.get(), &received, arrivalMs));
        QCOMPARE(::ioctl(listener.get(), SIOCGSTAMP, &stamp), 0);
        const qint64 after = now();
        const qint64 stamped = microseconds(stamp);
        QVERIFY2(stamped >= before - 1000000 && stamped <= after + 1000000,
                 qPrintable(QStringLiteral("stamp %1 outside [%2, %3]").arg(stamped).arg(before).arg(after)));
        // Equal is allowed, since two records may fall into the same microsecond.
        QVERIFY(stamped >= previous);
        previous = stamped;
    }
}

// A socket that has not asked for time stamps keeps none of its own: its first SIOCGSTAMP
// answers with the time of asking, even while another socket has frames stamped.
void tst_KernelModel::stampBeforeAsking()
{
    Fd sender(TestBus::openPeerSocket(TestBus::classicBus, false));
    Fd asking(TestBus::openPeerSocket(TestBus::classicBus, false));
    Fd listener(TestBus::openPeerSocket(TestBus::classicBus, false));
    QVERIFY(sender.isValid() && asking.isValid() && listener.isValid());
    timeval stamp = {};
    // The failing request switches time stamps on, for this socket's own use. The listener has
    // asked for nothing yet, which is the case under test.
    QCOMPARE(::ioctl(asking.get(), SIOCGSTAMP, &stamp), -1);

    QCOMPARE(writeRecord(sender.get(), frameRecord(0x78)), ssize_t(CAN_MTU));
    Received received;
    QVERIFY(receiveOwn(listener.get(), &received, arrivalMs));
    const qint64 received_ = now();
    // Puts 200 ms between the reception and the question, so that the two possible answers can be
    // told apart. The check below asks for more than 150 ms, which leaves a margin for the clocks.
    QTest::qWait(200);
    const qint64 before = now();
    QCOMPARE(::ioctl(listener.get(), SIOCGSTAMP, &stamp), 0);
    // Must be no earlier than the moment just before the request; the reception time would be
    // about 200 ms too early.
    QVERIFY2(microseconds(stamp) >= before && microseconds(stamp) > received_ + 150000,
             qPrintable(QStringLiteral("stamp %1, received at %2, asked at %3")
                                .arg(microseconds(stamp)).arg(received_).arg(before)));
}

// Two options for the same service that differ in the layout of the time they deliver.
void tst_KernelModel::timeStampOption_data()
{
    QTest::addColumn<int>("option");
    QTest::newRow("SO_TIMESTAMP") << int(SO_TIMESTAMP);
    QTest::newRow("SO_TIMESTAMP_NEW") << int(SO_TIMESTAMP_NEW);
}

// With SO_TIMESTAMP on, each record comes with its reception time in a control message (a
// timeval; a 64-bit pair for SO_TIMESTAMP_NEW), and SIOCGSTAMP has nothing to tell.
void tst_KernelModel::timeStampOption()
{
    QFETCH(int, option);
    const bool isNew = option == SO_TIMESTAMP_NEW;
    const int other = isNew ? SO_TIMESTAMP : SO_TIMESTAMP_NEW;
    // The size decides the expected lengths below: __kernel_sock_timeval has two 64-bit fields on
    // every platform, while timeval follows the C library.
    const size_t payloadSize = isNew ? sizeof(__kernel_sock_timeval) : sizeof(timeval);

    Fd sender(TestBus::openPeerSocket(TestBus::classicBus, false));
    Fd listener(TestBus::openPeerSocket(TestBus::classicBus, false));
    QVERIFY(sender.isValid() && listener.isValid());
    QCOMPARE(intOption(listener.get(), SOL_SOCKET, option), 0);
    const int on = 1;
    errno = 0;
    // Two bytes are less than an int, so the call is refused before the value counts, and the
    // option stays off.
    QCOMPARE(::setsockopt(listener.get(), SOL_SOCKET, option, &on, 2), -1);
    QCOMPARE(errno, EINVAL);
    QCOMPARE(::setsockopt(listener.get(), SOL_SOCKET, option, &on, sizeof(on)), 0);
    QCOMPARE(intOption(listener.get(), SOL_SOCKET, option), 1);
    // Reading back tells the two forms apart: only the one that was set reports 1.
    QCOMPARE(intOption(listener.get(), SOL_SOCKET, other), 0);

    for (int round = 0; round < 2; ++round) {
        const qint64 before = now();
        Controlled received;
        QVERIFY(sendAndReceiveWithControl(sender.get(), listener.get(), 64, &received));
        const qint64 after = now();
        QCOMPARE(received.flags & MSG_CTRUNC, 0);
        // msg_controllen counts the padding after the message (CMSG_SPACE), cmsg_len further down
        // does not (CMSG_LEN).
        QCOMPARE(received.controlLength, size_t(CMSG_SPACE(payloadSize)));
        cmsghdr header;
        std::memcpy(&header, received.control.constData(), sizeof(header));
        QCOMPARE(header.cmsg_level, SOL_SOCKET);
        QCOMPARE(header.cmsg_type, isNew ? int(SO_TIMESTAMP_NEW) : int(SCM_TIMESTAMP));
        QCOMPARE(header.cmsg_len, size_t(CMSG_LEN(payloadSize)));
        qint64 stamp = 0;
        if (isNew) {
            __kernel_sock_timeval value;
            // CMSG_LEN(0) is the size of the header with its padding, so this is where the payload
            // begins. Copied with memcpy() because the byte array promises no alignment for the
            // type.
            std::memcpy(&value, received.control.constData() + CMSG_LEN(0), sizeof(value));
            stamp = value.tv_sec * 1000000 + value.tv_usec;
        } else {
            timeval value;
            std::memcpy(&value, received.control.constData() + CMSG_LEN(0), sizeof(value));
            stamp = microseconds(value);
        }
        QVERIFY2(stampIsNear(stamp, before, after),
                 qPrintable(QStringLiteral("stamp %1 outside [%2, %3]").arg(stamp).arg(before).arg(after)));
    }
    timeval stamp = {};
    errno = 0;
    // Two records were received, but their times went into the control messages and the socket
    // kept none. This request also makes the socket keep its own stamp from now on, which the last
    // check of the test needs.
    QCOMPARE(::ioctl(listener.get(), SIOCGSTAMP, &stamp), -1);
    QCOMPARE(errno, ENOENT);

    // Off again: no control message, and the socket's own stamp is kept from then on.
    const int off = 0;
    QCOMPARE(::setsockopt(listener.get(), SOL_SOCKET, option, &off, sizeof(off)), 0);
    QCOMPARE(intOption(listener.get(), SOL_SOCKET, option), 0);
    const qint64 before = now();
    Controlled received;
    QVERIFY(sendAndReceiveWithControl(sender.get(), listener.get(), 64, &received));
    const qint64 after = now();
    // There was room for 64 bytes; with the option off nothing is attached, and the length comes
    // back as 0.
    QCOMPARE(received.controlLength, size_t(0));
    QCOMPARE(received.flags & MSG_CTRUNC, 0);
    QCOMPARE(::ioctl(listener.get(), SIOCGSTAMP, &stamp), 0);
    QVERIFY(stampIsNear(microseconds(stamp), before, after));
}

// With a 16-byte cmsghdr and a 16-byte timeval the full message takes 32 bytes. Below 16 bytes of
// room nothing is written; from 16 on the header goes in with as much of the time as fits, and
// cmsg_len states the shortened length.
void tst_KernelModel::controlRoom_data()
{
    QTest::addColumn<bool>("stampsOn");
    QTest::addColumn<bool>("noBuffer");
    QTest::addColumn<int>("room");
    QTest::addColumn<bool>("truncated");
    QTest::addColumn<int>("written");       // msg_controllen afterwards
    QTest::addColumn<int>("headerLength");  // cmsg_len written, -1: no header

    const int full = int(CMSG_SPACE(sizeof(timeval)));
    const int header = int(sizeof(cmsghdr));
    // Nothing to attach means nothing to cut, so MSG_CTRUNC stays clear.
    QTest::newRow("no stamps, room") << false << false << full << false << 0 << -1;
    QTest::newRow("exact room") << true << false << full << false << full << int(CMSG_LEN(sizeof(timeval)));
    QTest::newRow("more room") << true << false << 3 * full << false << full << int(CMSG_LEN(sizeof(timeval)));
    QTest::newRow("no buffer") << true << true << 0 << true << 0 << -1;
    // A null pointer counts as no room at all, whatever length is stated with it.
    QTest::newRow("null buffer with a length") << true << true << full << true << 0 << -1;
    QTest::newRow("less than a header") << true << false << header - 1 << true << 0 << -1;
    QTest::newRow("header alone") << true << false << header << true << header << header;
    // With the sizes above: room for 22 bytes, all of them used, and cmsg_len 22 instead of 32. A
    // reader has to compare cmsg_len with the length it expects before it copies the time.
    QTest::newRow("header and part of the time") << true << false << header + 6 << true << header + 6 << header + 6;
}

// put_cmsg(): what does not fit is cut, and MSG_CTRUNC says so; msg_controllen tells what was
// written.
void tst_KernelModel::controlRoom()
{
    QFETCH(bool, stampsOn);
    QFETCH(bool, noBuffer);
    QFETCH(int, room);
    QFETCH(bool, truncated);
    QFETCH(int, written);
    QFETCH(int, headerLength);

    Fd sender(TestBus::openPeerSocket(TestBus::classicBus, false));
    Fd listener(TestBus::openPeerSocket(TestBus::classicBus, false));
    QVERIFY(sender.isValid() && listener.isValid());
    const int on = 1;
    if (stampsOn)
        QCOMPARE(::setsockopt(listener.get(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on)), 0);

    Controlled received;
    // The record itself arrives whole in each row; a shortage of control room costs only the
    // control message.
    QVERIFY(sendAndReceiveWithControl(sender.get(), listener.get(), room, &received, noBuffer));
    QCOMPARE(bool(received.flags & MSG_CTRUNC), truncated);
    QCOMPARE(received.controlLength, size_t(written));
    // No header was written, so there is nothing to parse.
    if (headerLength < 0)
        return;
    cmsghdr header;
    std::memcpy(&header, received.control.constData(), sizeof(header));
    QCOMPARE(header.cmsg_len, size_t(headerLength));
    QCOMPARE(header.cmsg_level, SOL_SOCKET);
    QCOMPARE(header.cmsg_type, int(SCM_TIMESTAMP));
}

// Options set before bind() stay and apply from the bind on: the connect path sets them first.
void tst_KernelModel::optionsBeforeBind()
{
    // Sets options, then binds, then checks that the two option values read back and that one
    // frame shows the effect of all four settings together.
    Fd socket(openSocket(-1));
    Fd peer(TestBus::openPeerSocket(TestBus::fdBus, true));
    QVERIFY(socket.isValid() && peer.isValid());
    const int on = 1;
    QCOMPARE(::setsockopt(socket.get(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on)), 0);
    QVERIFY(setInt(socket.get(), CAN_RAW_FD_FRAMES, 1));
    QVERIFY(setInt(socket.get(), CAN_RAW_RECV_OWN_MSGS, 1));
    QVERIFY(setFilters(socket.get(), filterBytes({ { 0x2B0, CAN_SFF_MASK } })));

    sockaddr_can address = {};
    address.can_family = AF_CAN;
    address.can_ifindex = m_fdIndex;
    QCOMPARE(::bind(socket.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    QCOMPARE(intOption(socket.get(), SOL_SOCKET, SO_TIMESTAMP), 1);
    QCOMPARE(intOption(socket.get(), SOL_CAN_RAW, CAN_RAW_FD_FRAMES), 1);

    // Its own CAN FD frame comes back to it, with a time stamp; a peer's frame of another
    // identifier does not pass the filter.
    const QByteArray own = frameRecord(0x2B0, CANFD_MTU, 12);
    // One write tests three options: the CAN FD size is accepted, the frame passes the socket's
    // own filter, and it comes back because own frames are on.
    QCOMPARE(writeRecord(socket.get(), own), ssize_t(CANFD_MTU));
    // 0x2B1 differs from the filter in the lowest bit, which the mask covers. Its absence is
    // checked at the end, after the frame that must come.
    QCOMPARE(writeRecord(peer.get(), frameRecord(0x2B1)), ssize_t(CAN_MTU));
    pollfd waiting = { socket.get(), POLLIN, 0 };
    QCOMPARE(::poll(&waiting, 1, arrivalMs), 1);
    Controlled received;
    QCOMPARE(receiveWithControl(socket.get(), 64, &received), ssize_t(CANFD_MTU));
    QCOMPARE(received.record, asDelivered(own));
    // Set because the frame was written on this same socket.
    QVERIFY(received.flags & MSG_CONFIRM);
    QCOMPARE(received.controlLength, size_t(CMSG_SPACE(sizeof(timeval))));
    QVERIFY(nothingArrives(socket.get()));
}

// The size reported is twice the size asked for: 10000 gives 20000. Below that rule lies a
// minimum, above it the system's limit for an unprivileged request.
void tst_KernelModel::socketBuffers_data()
{
    QTest::addColumn<int>("option");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("expected");   // -1: twice net.core.wmem_max or rmem_max

    QTest::newRow("send, 1 byte") << int(SO_SNDBUF) << 1 << 4608;
    QTest::newRow("send, 0") << int(SO_SNDBUF) << 0 << 4608;
    QTest::newRow("send, 10000") << int(SO_SNDBUF) << 10000 << 20000;
    QTest::newRow("send, largest int") << int(SO_SNDBUF) << INT_MAX << -1;
    // Taken as an unsigned number, -1 is the largest value there is, so it ends at the limit like
    // the row before and not at the minimum.
    QTest::newRow("send, negative") << int(SO_SNDBUF) << -1 << -1;
    QTest::newRow("receive, 1 byte") << int(SO_RCVBUF) << 1 << 2304;
    QTest::newRow("receive, 0") << int(SO_RCVBUF) << 0 << 2304;
    QTest::newRow("receive, 10000") << int(SO_RCVBUF) << 10000 << 20000;
    QTest::newRow("receive, largest int") << int(SO_RCVBUF) << INT_MAX << -1;
    QTest::newRow("receive, negative") << int(SO_RCVBUF) << -1 << -1;
    QTest::newRow("receive forced, 10000") << int(SO_RCVBUFFORCE) << 10000 << 20000;
    // The forced variant has no upper limit to apply and treats a negative value as 0, which gives
    // the minimum.
    QTest::newRow("receive forced, negative") << int(SO_RCVBUFFORCE) << -1 << 2304;
}

// SO_SNDBUF and SO_RCVBUF: start at net.core.wmem_default and rmem_default; a value set is
// capped at net.core.wmem_max or rmem_max (SO_RCVBUFFORCE, for root, is not), doubled, and
// at least SOCK_MIN_SNDBUF or SOCK_MIN_RCVBUF.
void tst_KernelModel::socketBuffers()
{
    QFETCH(int, option);
    QFETCH(int, value);
    QFETCH(int, expected);
    const bool send = option == SO_SNDBUF;
    // SO_RCVBUFFORCE can only be set; the size it leaves is read through SO_RCVBUF.
    const int size = send ? SO_SNDBUF : SO_RCVBUF;
    const int maximum = sysctlValue(send ? "wmem_max" : "rmem_max");
    QVERIFY(maximum > 0);
    if (expected < 0)
        expected = 2 * qMin(maximum, INT_MAX / 2);

    Fd socket(openSocket(m_classicIndex));
    QVERIFY(socket.isValid());
    // The default is reported as the system setting states it, without doubling.
    QCOMPARE(intOption(socket.get(), SOL_SOCKET, size), sysctlValue(send ? "wmem_default" : "rmem_default"));
    QCOMPARE(::setsockopt(socket.get(), SOL_SOCKET, option, &value, sizeof(value)), 0);
    QCOMPARE(intOption(socket.get(), SOL_SOCKET, size), expected);
    errno = 0;
    // A refused length, tried after the size was checked.
    QCOMPARE(::setsockopt(socket.get(), SOL_SOCKET, option, &value, 2), -1);
    QCOMPARE(errno, EINVAL);
}

// SO_RCVBUFFORCE: not capped at net.core.rmem_max, and only with CAP_NET_ADMIN; without it
// EPERM, the size left as it was.
void tst_KernelModel::forcedReceiveBuffer()
{
    Fd socket(openSocket(m_classicIndex));
    QVERIFY(socket.isValid());
    const int maximum = sysctlValue("rmem_max");
    // Twice the limit is asked for, and the size left by that is doubled again: 4 * maximum has to
    // fit in an int.
    QVERIFY(maximum > 0 && maximum < INT_MAX / 8);
    // Above the limit, so that a capped and an uncapped request end at different sizes. With a
    // limit of 212992 the request is 425984: capped it gives 425984, forced 851968.
    const int asked = 2 * maximum;
    {
        // Gives up the privilege for this block. The forced request that succeeds after the block
        // shows that it is back by then.
        TestBus::NotRoot user;
        QVERIFY(user.dropped);
        errno = 0;
        QCOMPARE(::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof(asked)), -1);
        QCOMPARE(errno, EPERM);
        // Still the size of a new socket: the refused request changed nothing.
        QCOMPARE(intOption(socket.get(), SOL_SOCKET, SO_RCVBUF), sysctlValue("rmem_default"));
        // SO_RCVBUF is capped instead.
        QCOMPARE(::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &asked, sizeof(asked)), 0);
        QCOMPARE(intOption(socket.get(), SOL_SOCKET, SO_RCVBUF), 2 * maximum);
    }
    // The same request as in the block above, now with the privilege.
    QCOMPARE(::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof(asked)), 0);
    QCOMPARE(intOption(socket.get(), SOL_SOCKET, SO_RCVBUF), 2 * asked);
}

// With 768 bytes a frame, the smallest buffer of 2304 holds 3 frames and 7 of 10 are lost. The
// buffer of 20000 holds 27, because the 27th still arrives at a charge of 26 * 768 = 19968; 13 of
// 40 are lost. Each burst has to be longer than what the buffer holds.
void tst_KernelModel::receiveQueueOverflow_data()
{
    QTest::addColumn<int>("bufferRequest");   // SO_RCVBUF
    QTest::addColumn<bool>("counting");       // SO_RXQ_OVFL
    QTest::addColumn<bool>("stamps");         // SO_TIMESTAMP
    QTest::addColumn<int>("burst");

    QTest::newRow("smallest buffer, counted") << 0 << true << false << 10;
    QTest::newRow("smallest buffer, counted, with time stamps") << 0 << true << true << 10;
    QTest::newRow("20000 bytes, counted") << 10000 << true << false << 40;
    QTest::newRow("smallest buffer, not counted") << 0 << false << true << 10;
}

// A frame that finds the receive buffer charged to its size is dropped and counted; the
// buffer takes frames while its charge is below its size, 768 bytes each. With SO_RXQ_OVFL a
// record carries the count as it stood when the record was queued, after the time stamp,
// and only once the count is not 0: a loss shows with the next frame queued after it. The
// count is the socket's own, and it only grows.
void tst_KernelModel::receiveQueueOverflow()
{
    QFETCH(int, bufferRequest);
    QFETCH(bool, counting);
    QFETCH(bool, stamps);
    QFETCH(int, burst);

    Fd sender(TestBus::openPeerSocket(TestBus::classicBus, false));
    Fd listener(TestBus::openPeerSocket(TestBus::classicBus, false));
    Fd roomy(TestBus::openPeerSocket(TestBus::classicBus, false));
    QVERIFY(sender.isValid() && listener.isValid() && roomy.isValid());
    // Keeps frames of other tests out of both queues, where they would take room and shift the
    // counts.
    const QByteArray only = filterBytes({ { 0x5B5, CAN_SFF_MASK } });
    QVERIFY(setFilters(listener.get(), only) && setFilters(roomy.get(), only));
    const int on = 1;
    QCOMPARE(::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &bufferRequest, sizeof(bufferRequest)), 0);
    QCOMPARE(intOption(listener.get(), SOL_SOCKET, SO_RXQ_OVFL), 0);
    if (counting)
        QCOMPARE(::setsockopt(listener.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on)), 0);
    QCOMPARE(intOption(listener.get(), SOL_SOCKET, SO_RXQ_OVFL), int(counting));
    if (stamps)
        QCOMPARE(::setsockopt(listener.get(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on)), 0);
    // The roomy socket counts as well but is large enough to lose nothing, so it shows that a
    // count of 0 is not attached. It is read only at the end and has to hold the frames of both
    // rounds until then.
    QCOMPARE(::setsockopt(roomy.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on)), 0);
    const int buffer = intOption(listener.get(), SOL_SOCKET, SO_RCVBUF);
    // Rounded up, because a frame is accepted as long as the charge before it is below the size:
    // for 2304 and 768 that is 3, for 20000 and 768 it is 27.
    const int held = (buffer + frameTrueSize() - 1) / frameTrueSize();
    QVERIFY2(held < burst, qPrintable(QString::number(held)));
    const int lostPerRound = burst - held;

    QVector<QByteArray> written;
    // The second round tells a count that goes on from one that starts again after it was
    // reported.
    for (int round = 1; round <= 2; ++round) {
        // A burst while nobody reads, then one frame more once the buffer has room again:
        // only that one can tell of the burst's losses.
        QVector<QByteArray> kept;
        for (int i = 0; i < burst; ++i) {
            written.append(frameRecord(0x5B5));
            QCOMPARE(writeRecord(sender.get(), written.last()), ssize_t(CAN_MTU));
            if (i < held)
                kept.append(written.last());
        }
        // What the records at the head of a burst carry: nothing in the first round, the losses of
        // the first round in the second. The losses of their own burst happen after they were
        // queued.
        const qint64 countBefore = round == 1 ? -1 : lostPerRound;
        for (int i = 0; i <= held; ++i) {
            // At this point the records held by the buffer have been read, so the extra frame
            // finds room and carries the new count.
            if (i == held) {
                written.append(frameRecord(0x5B5));
                QCOMPARE(writeRecord(sender.get(), written.last()), ssize_t(CAN_MTU));
                kept.append(written.last());
            }
            pollfd waiting = { listener.get(), POLLIN, 0 };
            QCOMPARE(::poll(&waiting, 1, arrivalMs), 1);
            Controlled received;
            QCOMPARE(receiveWithControl(listener.get(), 64, &received), ssize_t(CAN_MTU));
            QCOMPARE(received.record, kept.at(i));
            QVERIFY(!(received.flags & MSG_CTRUNC));
            // For 10 frames with 3 held: -1, -1, -1, 7 in the first round and 7, 7, 7, 14 in the
            // second. Without SO_RXQ_OVFL it is -1 throughout.
            const qint64 expected = !counting ? -1 : i < held ? countBefore : qint64(round) * lostPerRound;
            QCOMPARE(dropCountOf(received), expected);
            if (stamps && expected >= 0) {
                // Compares the whole list, which also fixes the order: first the time stamp, then
                // the count.
                QCOMPARE(controlMessages(received),
                         (QVector<QPair<int, quint32>>{ { int(SCM_TIMESTAMP), 0u }, { int(SO_RXQ_OVFL), quint32(expected) } }));
            }
        }
        QVERIFY(nothingArrives(listener.get()));
    }

    // The roomy socket lost nothing, and its records carry no count.
    for (const QByteArray &record : std::as_const(written)) {
        Controlled received;
        QCOMPARE(receiveWithControl(roomy.get(), 64, &received), ssize_t(CAN_MTU));
        QCOMPARE(received.record, record);
        QCOMPARE(dropCountOf(received), qint64(-1));
    }
}

// SO_MEMINFO (sk_get_meminfo()): the receive buffer's charge, its size, the send buffer's
// size and the drop counter, as far as the caller's length goes. The drop counter is the one
// that SO_RXQ_OVFL attaches to the records.
void tst_KernelModel::memoryInfo()
{
    // Follows the buffer's charge through its stages: empty, full, one record read, drained, and
    // at last one more frame that tells of the losses.
    const int charge = frameTrueSize();
    QVERIFY2(charge > int(sizeof(can_frame)), qPrintable(QString::number(charge)));
    if (TestBus::onStandIn())
        QCOMPARE(charge, 768);
    Fd sender(TestBus::openPeerSocket(TestBus::classicBus, false));
    Fd listener(TestBus::openPeerSocket(TestBus::classicBus, false));
    QVERIFY(sender.isValid() && listener.isValid());
    QVERIFY(setFilters(listener.get(), filterBytes({ { 0x5B6, CAN_SFF_MASK } })));
    const int smallest = 0;
    const int on = 1;
    QCOMPARE(::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof(smallest)), 0);
    QCOMPARE(::setsockopt(listener.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on)), 0);
    const int buffer = intOption(listener.get(), SOL_SOCKET, SO_RCVBUF);
    // The same rounding up as in receiveQueueOverflow(): 3 for a buffer of 2304 and a charge of
    // 768.
    const int held = (buffer + charge - 1) / charge;

    // Read before a frame is written: an unused buffer has no charge and no drops.
    QVector<quint32> info = memInfo(listener.get());
    QCOMPARE(info.at(SK_MEMINFO_RMEM_ALLOC), 0u);
    QCOMPARE(info.at(SK_MEMINFO_RCVBUF), quint32(buffer));
    QCOMPARE(info.at(SK_MEMINFO_SNDBUF), quint32(intOption(listener.get(), SOL_SOCKET, SO_SNDBUF)));
    QCOMPARE(info.at(SK_MEMINFO_DROPS), 0u);

    const int burst = held + 5;
    for (int i = 0; i < burst; ++i)
        QCOMPARE(writeRecord(sender.get(), frameRecord(0x5B6)), ssize_t(CAN_MTU));
    // Waits for the counter to reach the 5 frames too many. By then the whole burst has passed the
    // socket, and the charge checked next no longer changes.
    QVERIFY(QTest::qWaitFor([&] { return memInfo(listener.get()).at(SK_MEMINFO_DROPS) == quint32(burst - held); }, arrivalMs));
    info = memInfo(listener.get());
    QCOMPARE(info.at(SK_MEMINFO_RMEM_ALLOC), quint32(held * charge));
    Controlled received;
    QCOMPARE(receiveWithControl(listener.get(), 64, &received), ssize_t(CAN_MTU));
    // Reading a record gives its charge back; with 3 records of 768 bytes, 2304 becomes 1536.
    QCOMPARE(memInfo(listener.get()).at(SK_MEMINFO_RMEM_ALLOC), quint32((held - 1) * charge));
    // The losses show on the next record queued after them, with the same count.
    for (int i = 1; i < held; ++i)
        QCOMPARE(receiveWithControl(listener.get(), 64, &received), ssize_t(CAN_MTU));
    // The queue has to be empty here, so that the next record received is the one written after
    // the losses.
    QVERIFY(nothingArrives(listener.get()));
    QCOMPARE(writeRecord(sender.get(), frameRecord(0x5B6)), ssize_t(CAN_MTU));
    pollfd waiting = { listener.get(), POLLIN, 0 };
    QCOMPARE(::poll(&waiting, 1, arrivalMs), 1);
    QCOMPARE(receiveWithControl(listener.get(), 64, &received), ssize_t(CAN_MTU));
    QCOMPARE(dropCountOf(received), qint64(burst - held));
    QCOMPARE(memInfo(listener.get()).at(SK_MEMINFO_RMEM_ALLOC), 0u);

    // A shorter length takes the start of the array.
    quint32 firstTwo[2] = {};
    // Room for two of the values; the length that comes back says how many bytes were filled in.
    socklen_t length = sizeof(firstTwo);
    QCOMPARE(::getsockopt(listener.get(), SOL_SOCKET, SO_MEMINFO, firstTwo, &length), 0);
    QCOMPARE(length, socklen_t(sizeof(firstTwo)));
    QCOMPARE(firstTwo[SK_MEMINFO_RCVBUF], quint32(buffer));
}

// The last column lists the control messages in the order in which they must arrive.
void tst_KernelModel::timeStamping_data()
{
    QTest::addColumn<int>("flags");               // SO_TIMESTAMPING
    QTest::addColumn<bool>("timestampOption");    // SO_TIMESTAMP as well
    QTest::addColumn<QVector<int>>("messages");   // their types, in order
    // Two flags are needed for one result: the RX flag has the stamp taken at reception, the other
    // has it reported to the socket. The hardware pair works the same way.
    const int software = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    const int hardware = SOF_TIMESTAMPING_RX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE;
    QTest::newRow("software") << software << false << QVector<int>{ SCM_TIMESTAMPING };
    QTest::newRow("software, with SO_TIMESTAMP") << software << true << QVector<int>{ SCM_TIMESTAMP, SCM_TIMESTAMPING };
    // The flags are accepted although the interface has no such stamps; there is just no message.
    QTest::newRow("raw hardware, which vcan has not") << hardware << false << QVector<int>{};
    QTest::newRow("raw hardware, with SO_TIMESTAMP") << hardware << true << QVector<int>{ SCM_TIMESTAMP };
    QTest::newRow("both, with SO_TIMESTAMP") << (software | hardware) << true
                                              << QVector<int>{ SCM_TIMESTAMP, SCM_TIMESTAMPING };
}

// SO_TIMESTAMPING: SCM_TIMESTAMPING after SO_TIMESTAMP's message, with the system's time in
// the first of its three times and the hardware's in the third, sent only when one of them is
// there: on vcan, which stamps nothing in hardware, only the system's. The flags read back as
// set; a flag the kernel does not know is refused.
void tst_KernelModel::timeStamping()
{
    QFETCH(int, flags);
    QFETCH(bool, timestampOption);
    QFETCH(QVector<int>, messages);

    Fd sender(TestBus::openPeerSocket(TestBus::classicBus, false));
    Fd listener(TestBus::openPeerSocket(TestBus::classicBus, false));
    QVERIFY(sender.isValid() && listener.isValid());
    QCOMPARE(intOption(listener.get(), SOL_SOCKET, SO_TIMESTAMPING), 0);
    // A bit that the kernel does not define. It is refused as a whole, and the flags are still
    // unset when the valid ones follow.
    const int unknown = 1 << 24;
    errno = 0;
    QCOMPARE(::setsockopt(listener.get(), SOL_SOCKET, SO_TIMESTAMPING, &unknown, sizeof(unknown)), -1);
    QCOMPARE(errno, EINVAL);
    QCOMPARE(::setsockopt(listener.get(), SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof(flags)), 0);
    QCOMPARE(intOption(listener.get(), SOL_SOCKET, SO_TIMESTAMPING), flags);
    const int on = 1;
    if (timestampOption)
        QCOMPARE(::setsockopt(listener.get(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on)), 0);
    // The first socket that asks for stamps switches them on for the whole system in a work
    // item (net_enable_timestamp()), and a frame queued before that has no system time to
    // report (SO_TIMESTAMP stamps such a frame when it is read, SO_TIMESTAMPING leaves it
    // out): frames go by until one comes stamped.
    if (flags & SOF_TIMESTAMPING_RX_SOFTWARE) {
        Controlled probe;
        // Each try writes and reads one frame. It counts once its SCM_TIMESTAMPING message holds
        // times, and after that the frame measured below is stamped on arrival as well.
        QVERIFY(QTest::qWaitFor([&] {
            return sendAndReceiveWithControl(sender.get(), listener.get(), 128, &probe)
                    && !TestRecords::timestampingTimes(probe.control).isEmpty();
        }, 5000));
    }

    const qint64 before = now();
    Controlled received;
    QVERIFY(sendAndReceiveWithControl(sender.get(), listener.get(), 128, &received));
    const qint64 after = now();
    QCOMPARE(received.flags & MSG_CTRUNC, 0);
    QVector<int> types;
    for (const auto &message : controlMessages(received))
        types.append(message.first);
    QCOMPARE(types, messages);
    if (!messages.contains(SCM_TIMESTAMPING))
        return;
    const QVector<qint64> times = TestRecords::timestampingTimes(received.control);
    // The message has room for three times: the system's, one that is not used, and the
    // hardware's. Those without a value are 0.
    QCOMPARE(times.size(), 3);
    // The times are in nanoseconds, those of the test in microseconds.
    QVERIFY2(stampIsNear(times.at(0) / 1000, before, after), qPrintable(QString::number(times.at(0))));
    QCOMPARE(times.at(1), qint64(0));
    QCOMPARE(times.at(2), qint64(0));
    if (timestampOption) {
        timeval stamp;
        std::memcpy(&stamp, received.control.constData() + CMSG_LEN(0), sizeof(stamp));
        // Both messages report the same stamp, one cut to microseconds: 1999 ns would read as 1 us
        // there.
        QCOMPARE(microseconds(stamp), times.at(0) / 1000);
    }
}

// ETHTOOL_GET_TS_INFO on a CAN raw socket, without privilege: vcan stamps in software only
// and has no hardware clock.
void tst_KernelModel::timeStampingInfo()
{
    Fd socket(openSocket(-1));
    QVERIFY(socket.isValid());
    const auto check = [&socket] {
        ethtool_ts_info info = {};
        info.cmd = ETHTOOL_GET_TS_INFO;
        ifreq request = {};
        std::strncpy(request.ifr_name, TestBus::fdBus, IFNAMSIZ - 1);
        request.ifr_data = reinterpret_cast<char *>(&info);
        QCOMPARE(::ioctl(socket.get(), SIOCETHTOOL, &request), 0);
        QCOMPARE(info.cmd, quint32(ETHTOOL_GET_TS_INFO));
        QCOMPARE(info.so_timestamping, quint32(SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE
                                               | SOF_TIMESTAMPING_SOFTWARE));
        QCOMPARE(info.phc_index, -1);
        QCOMPARE(info.tx_types, 0u);
        QCOMPARE(info.rx_filters, 0u);
        std::strncpy(request.ifr_name, "nosuchcan0", IFNAMSIZ - 1);
        errno = 0;
        QCOMPARE(::ioctl(socket.get(), SIOCETHTOOL, &request), -1);
        QCOMPARE(errno, ENODEV);
    };
    check();
    if (QTest::currentTestFailed())
        return;
    {
        TestBus::NotRoot user;
        QVERIFY(user.dropped);
        check();
    }
    if (!TestBus::onStandIn())
        return;

    // A driver of the stand-in's that reports some hardware flags: those, beside the
    // software ones, and the hardware modes with them.
    const CanStubControl *stub = TestBus::stub();
    const auto restore = qScopeGuard([stub] { stub->setHardwareStampFlags(TestBus::fdBus, 0); });
    for (const quint32 flags : { quint32(SOF_TIMESTAMPING_RX_HARDWARE), quint32(SOF_TIMESTAMPING_RAW_HARDWARE),
                                 quint32(SOF_TIMESTAMPING_TX_HARDWARE | SOF_TIMESTAMPING_RX_HARDWARE
                                         | SOF_TIMESTAMPING_RAW_HARDWARE) }) {
        QCOMPARE(stub->setHardwareStampFlags(TestBus::fdBus, flags | SOF_TIMESTAMPING_OPT_ID), 0);
        ethtool_ts_info info = {};
        info.cmd = ETHTOOL_GET_TS_INFO;
        ifreq request = {};
        std::strncpy(request.ifr_name, TestBus::fdBus, IFNAMSIZ - 1);
        request.ifr_data = reinterpret_cast<char *>(&info);
        QCOMPARE(::ioctl(socket.get(), SIOCETHTOOL, &request), 0);
        QCOMPARE(info.so_timestamping, quint32(SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE
                                               | SOF_TIMESTAMPING_SOFTWARE) | flags);
        QCOMPARE(info.rx_filters, quint32((1u << HWTSTAMP_FILTER_NONE) | (1u << HWTSTAMP_FILTER_ALL)));
    }
    errno = 0;
    QCOMPARE(stub->setHardwareStampFlags("nosuchcan0", SOF_TIMESTAMPING_RX_HARDWARE), -1);
    QCOMPARE(errno, ENODEV);
}

void tst_KernelModel::batchReceive_data()
{
    QTest::addColumn<int>("queued");
    QTest::addColumn<int>("vectorSize");
    QTest::addColumn<bool>("ownFrames");
    QTest::addColumn<bool>("stamps");
    QTest::addColumn<QVector<int>>("batches");   // what each call returns, -1: EAGAIN

    QTest::newRow("fewer than room") << 3 << 8 << false << false << QVector<int>{ 3, -1 };
    // Five records with room for two at a time: 2, 2, 1, and then EAGAIN. A call returns with what
    // it has and does not wait to fill the vector.
    QTest::newRow("more than room") << 5 << 2 << false << false << QVector<int>{ 2, 2, 1, -1 };
    // An empty queue is an error with EAGAIN, not a result of 0.
    QTest::newRow("nothing queued") << 0 << 4 << false << false << QVector<int>{ -1 };
    QTest::newRow("own frames") << 2 << 4 << true << false << QVector<int>{ 2, -1 };
    QTest::newRow("with time stamps") << 4 << 4 << false << true << QVector<int>{ 4, -1 };
}

// recvmmsg() on a non-blocking socket: what is queued, each message as recvmsg() fills it.
void tst_KernelModel::batchReceive()
{
    QFETCH(int, queued);
    QFETCH(int, vectorSize);
    QFETCH(bool, ownFrames);
    QFETCH(bool, stamps);
    QFETCH(QVector<int>, batches);

    Fd sender(TestBus::openPeerSocket(TestBus::classicBus, false));
    Fd listener(TestBus::openPeerSocket(TestBus::classicBus, false));
    QVERIFY(sender.isValid() && listener.isValid());
    // For own frames the listener writes to itself, which sets MSG_CONFIRM on what it receives.
    const int writer = ownFrames ? listener.get() : sender.get();
    QVERIFY(setFilters(listener.get(), filterBytes({ { 0x5A5, CAN_SFF_MASK } })));
    QVERIFY(setInt(listener.get(), CAN_RAW_RECV_OWN_MSGS, ownFrames));
    const int on = 1;
    if (stamps)
        QCOMPARE(::setsockopt(listener.get(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on)), 0);

    const qint64 before = now();
    QVector<QByteArray> written;
    for (int i = 0; i < queued; ++i) {
        written.append(frameRecord(0x5A5));
        QCOMPARE(writeRecord(writer, written.last()), ssize_t(CAN_MTU));
    }
    if (queued > 0) {
        // poll() tells of the first record only; the short wait after it lets the rest arrive, so
        // that the first batch has the expected size.
        pollfd waiting = { listener.get(), POLLIN, 0 };
        QCOMPARE(::poll(&waiting, 1, arrivalMs), 1);
        QTest::qWait(quietMs);   // all of them in
    }
    const qint64 after = now();

    // Runs on across the batches: a record lost, repeated or out of order between two calls would
    // break the comparison with the written ones.
    int next = 0;
    for (int expected : batches) {
        QVector<QByteArray> records(vectorSize, QByteArray(CANFD_MTU, '\0'));
        QVector<iovec> vectors(vectorSize);
        QVector<sockaddr_can> addresses(vectorSize);
        QVector<QByteArray> controls(vectorSize, QByteArray(64, '\0'));
        QVector<mmsghdr> messages(vectorSize);
        for (int i = 0; i < vectorSize; ++i) {
            // The byte arrays of the vector start out sharing one block. The non-const data()
            // gives each its own copy, so the messages do not write over each other; controls
            // works the same way.
            vectors[i] = { records[i].data(), size_t(CANFD_MTU) };
            messages[i] = {};
            // These pointers stay valid because none of the vectors changes its size after this.
            messages[i].msg_hdr.msg_name = &addresses[i];
            messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_can);
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = controls[i].data();
            messages[i].msg_hdr.msg_controllen = size_t(controls[i].size());
        }
        errno = 0;
        // No flag and no timeout: that it returns at once with an empty queue is due to the
        // non-blocking socket.
        const int n = ::recvmmsg(listener.get(), messages.data(), unsigned(vectorSize), 0, nullptr);
        if (expected < 0) {
            QCOMPARE(n, -1);
            QCOMPARE(errno, EAGAIN);
            continue;
        }
        QCOMPARE(n, expected);
        for (int i = 0; i < n; ++i, ++next) {
            const msghdr &header = messages[i].msg_hdr;
            // msg_len holds for each message what recvmsg() would have returned.
            QCOMPARE(messages[i].msg_len, unsigned(CAN_MTU));
            QCOMPARE(records[i].left(CAN_MTU), written.at(next));
            QCOMPARE(header.msg_flags & (MSG_DONTROUTE | MSG_CONFIRM | MSG_TRUNC | MSG_CTRUNC),
                     MSG_DONTROUTE | (ownFrames ? MSG_CONFIRM : 0));
            QCOMPARE(addresses[i].can_ifindex, m_classicIndex);
            QCOMPARE(header.msg_controllen, stamps ? size_t(CMSG_SPACE(sizeof(timeval))) : size_t(0));
            if (stamps) {
                timeval stamp;
                std::memcpy(&stamp, controls[i].constData() + CMSG_LEN(0), sizeof(stamp));
                QVERIFY(stampIsNear(microseconds(stamp), before, after));
            }
        }
    }
    // Together the batches delivered as many records as were written.
    QCOMPARE(next, queued);
    // One receive call each, whatever it returned.
    if (TestBus::onStandIn())
        QCOMPARE(TestBus::stub()->receiveCalls(listener.get()), long(batches.size()));
}

// An error after at least one record: recvmmsg() returns what it has, and the next receive
// reports the error (here a buffer that cannot be written, which loses its record).
void tst_KernelModel::batchReceiveErrorAfterRecords()
{
    Fd sender(TestBus::openPeerSocket(TestBus::classicBus, false));
    Fd listener(TestBus::openPeerSocket(TestBus::classicBus, false));
    QVERIFY(sender.isValid() && listener.isValid());
    QVERIFY(setFilters(listener.get(), filterBytes({ { 0x5A6, CAN_SFF_MASK } })));
    QVector<QByteArray> written;
    for (int i = 0; i < 3; ++i) {
        written.append(frameRecord(0x5A6));
        QCOMPARE(writeRecord(sender.get(), written.last()), ssize_t(CAN_MTU));
    }
    pollfd waiting = { listener.get(), POLLIN, 0 };
    QCOMPARE(::poll(&waiting, 1, arrivalMs), 1);
    QTest::qWait(quietMs);

    QByteArray first(CANFD_MTU, '\0');
    // The second buffer is a null pointer with a length, which makes copying its record fail with
    // EFAULT. The third shares the storage of the first; were it filled in spite of the error, the
    // check of the first record would fail.
    iovec vectors[3] = { { first.data(), size_t(CANFD_MTU) }, { nullptr, size_t(CANFD_MTU) },
                         { first.data(), size_t(CANFD_MTU) } };
    mmsghdr messages[3] = {};
    for (int i = 0; i < 3; ++i) {
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    // The result is 1 and not -1: the record already delivered must not be lost to the caller
    // because of the error after it.
    QCOMPARE(::recvmmsg(listener.get(), messages, 3, MSG_DONTWAIT, nullptr), 1);
    QCOMPARE(first.left(CAN_MTU), written.at(0));

    Received received;
    errno = 0;
    // The postponed error arrives here, although this call has a good buffer and a record is
    // waiting.
    QCOMPARE(receiveOnce(listener.get(), CANFD_MTU, MSG_DONTWAIT, &received), ssize_t(-1));
    QCOMPARE(errno, EFAULT);
    // The third record comes next; the second went with the failed copy.
    QCOMPARE(receiveOnce(listener.get(), CANFD_MTU, MSG_DONTWAIT, &received), ssize_t(CAN_MTU));
    QCOMPARE(received.record, written.at(2));
    errno = 0;
    QCOMPARE(receiveOnce(listener.get(), CANFD_MTU, MSG_DONTWAIT, &received), ssize_t(-1));
    QCOMPARE(errno, EAGAIN);
}

void tst_KernelModel::wokenWithError_data()
{
    QTest::addColumn<bool>("removed");
    QTest::addColumn<int>("errnum");
    QTest::addColumn<int>("writeErrno");

    // raw_bind() accepts a down interface and reports ENETDOWN as the socket's error; sending
    // keeps failing with ENETDOWN.
    QTest::newRow("bound to a down interface") << false << ENETDOWN << ENETDOWN;
    // raw_notify(NETDEV_UNREGISTER): the interface goes away; the socket learns ENODEV, is
    // unbound and has no filters left, and a send finds no interface.
    QTest::newRow("interface removed") << true << ENODEV << ENXIO;
}

// The socket's error wakes it, the next receive reports it once, and later receives find
// nothing; sockets on "all interfaces" hear nothing of it.
void tst_KernelModel::wokenWithError()
{
    QFETCH(bool, removed);
    QFETCH(int, errnum);
    QFETCH(int, writeErrno);

    const char *name = "vcan5";
    if (removed)
        QVERIFY2(TestBus::addInterface(name, CAN_MTU), "cannot add vcan5");
    // Removes the extra interface when a check fails before the test has done so itself; dismissed
    // below once that has happened, so it is not removed twice.
    auto removeOnFailure = qScopeGuard([&] {
        if (removed)
            TestBus::removeInterface(name);
    });
    // Bound to all interfaces: it must not hear of the error of a single one.
    Fd anywhere(openSocket(0));
    Fd socket(openSocket(removed ? interfaceIndex(name) : m_downIndex));
    QVERIFY(socket.isValid() && anywhere.isValid());
    if (removed) {
        // Gives the socket a filter of its own, so that the empty list at the end shows a change.
        QVERIFY(setFilters(socket.get(), filterBytes({ { 0x123, CAN_SFF_MASK } })));
        QVERIFY(TestBus::removeInterface(name));
        removeOnFailure.dismiss();
        QCOMPARE(interfaceIndex(name), -1);
    }

    pollfd waiting = { socket.get(), POLLIN, 0 };
    QCOMPARE(::poll(&waiting, 1, arrivalMs), 1);
    // Either bit will do: an error makes the socket readable, and poll() reports POLLERR even when
    // it was not asked for.
    QVERIFY(waiting.revents & (POLLIN | POLLERR));
    Received received;
    errno = 0;
    QCOMPARE(receiveOnce(socket.get(), CANFD_MTU, 0, &received), ssize_t(-1));
    QCOMPARE(errno, errnum);
    errno = 0;
    // The error was taken by the receive before; what is left is an empty queue.
    QCOMPARE(receiveOnce(socket.get(), CANFD_MTU, 0, &received), ssize_t(-1));
    QCOMPARE(errno, EAGAIN);
    waiting.revents = 0;
    // No event either, or a read notifier would go on firing for an error already reported.
    QCOMPARE(::poll(&waiting, 1, 0), 0);

    errno = 0;
    QCOMPARE(writeRecord(socket.get(), frameRecord(0x123)), ssize_t(-1));
    QCOMPARE(errno, writeErrno);
    errno = 0;
    QCOMPARE(receiveOnce(anywhere.get(), CANFD_MTU, 0, &received), ssize_t(-1));
    QCOMPARE(errno, EAGAIN);
    if (removed) {
        can_filter filter;
        socklen_t length = sizeof(filter);
        QCOMPARE(::getsockopt(socket.get(), SOL_CAN_RAW, CAN_RAW_FILTER, &filter, &length), 0);
        QCOMPARE(length, socklen_t(0));
    }
}

// What a CAN raw socket says about itself, and that a successful call leaves errno alone
// while calls on other descriptors behave as without CAN.
void tst_KernelModel::socketIdentity()
{
    Fd socket(openSocket(m_classicIndex));
    QVERIFY(socket.isValid());
    // SO_PROTOCOL reads 0 although the socket was made with CAN_RAW, so it cannot be used to
    // recognise such a socket; family and type can.
    for (const auto &option : { qMakePair(SO_DOMAIN, int(AF_CAN)), qMakePair(SO_TYPE, int(SOCK_RAW)),
                                qMakePair(SO_PROTOCOL, 0) }) {
        int value = -1;
        socklen_t length = sizeof(value);
        QCOMPARE(::getsockopt(socket.get(), SOL_SOCKET, option.first, &value, &length), 0);
        QCOMPARE(value, option.second);
    }
    // A value that no call sets, so any change of errno by a successful call would show.
    errno = 4242;
    QVERIFY(setInt(socket.get(), CAN_RAW_LOOPBACK, 1));
    QCOMPARE(errno, 4242);

    int pipeEnds[2];
    QCOMPARE(::pipe(pipeEnds), 0);
    Fd readEnd(pipeEnds[0]);
    errno = 4242;
    QCOMPARE(::write(pipeEnds[1], "x", 1), ssize_t(1));
    char byte = 0;
    QCOMPARE(::read(readEnd.get(), &byte, 1), ssize_t(1));
    QCOMPARE(errno, 4242);
    // Closed by hand and not held by an Fd, because the test needs the end of file that follows
    // and then the EBADF of a second close.
    QCOMPARE(::close(pipeEnds[1]), 0);
    QCOMPARE(::read(readEnd.get(), &byte, 1), ssize_t(0));
    errno = 0;
    QCOMPARE(::close(pipeEnds[1]), -1);
    QCOMPARE(errno, EBADF);

    Fd local(::socket(AF_UNIX, SOCK_DGRAM, 0));
    QVERIFY(local.isValid());
    int value = 0;
    socklen_t length = sizeof(value);
    QCOMPARE(::getsockopt(local.get(), SOL_CAN_RAW, CAN_RAW_LOOPBACK, &value, &length), -1);
}

// Contents that no CAN interface would deliver, up to the largest size that can be injected, next
// to ordinary frames.
void tst_KernelModel::injection_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<int>("msgFlags");
    QTest::addColumn<int>("bufferSize");
    QTest::addColumn<int>("expectedSize");

    const QByteArray classic = frameRecord(0x42);
    QTest::newRow("classic frame") << classic << 0 << fdSize << classicSize;
    QTest::newRow("own frame") << classic << int(MSG_CONFIRM | MSG_DONTROUTE) << fdSize << classicSize;
    QTest::newRow("odd size") << QByteArray("\x01\x02\x03\x04\x05", 5) << 0 << fdSize << 5;
    // A record of 0 bytes is received with result 0 and without MSG_TRUNC, unlike a record that
    // met a buffer without room.
    QTest::newRow("empty") << QByteArray() << 0 << fdSize << 0;
    QTest::newRow("largest") << QByteArray(4096, '\x7E') << 0 << 4096 << 4096;
    QTest::newRow("truncated") << QByteArray(100, '\x11') << 0 << classicSize << classicSize;
}

// Injected records bypass filters and options, and carry the flags and time of injection.
void tst_KernelModel::injection()
{
    REQUIRE_STAND_IN("injected records");
    QFETCH(QByteArray, record);
    QFETCH(int, msgFlags);
    QFETCH(int, bufferSize);
    QFETCH(int, expectedSize);

    Fd socket(TestBus::openPeerSocket(TestBus::classicBus, false));
    QVERIFY(socket.isValid());
    // With no filters left nothing could arrive the ordinary way, so what is received has bypassed
    // them.
    QVERIFY(setFilters(socket.get(), QByteArray()));
    // Only a socket that has asked for time stamps is told the reception time.
    timeval stamp = {};
    errno = 0;
    // Fails, but makes the socket keep reception times, so it has to come before the injection.
    QCOMPARE(::ioctl(socket.get(), SIOCGSTAMP, &stamp), -1);
    QCOMPARE(errno, ENOENT);

    const qint64 before = now();
    QCOMPARE(TestBus::stub()->inject(socket.get(), record.constData(), size_t(record.size()), msgFlags), 0);
    const qint64 after = now();

    pollfd waiting = { socket.get(), POLLIN, 0 };
    QCOMPARE(::poll(&waiting, 1, arrivalMs), 1);
    Received received;
    QCOMPARE(receiveOnce(socket.get(), bufferSize, 0, &received), ssize_t(expectedSize));
    QCOMPARE(received.record, record.left(expectedSize));
    QCOMPARE(received.flags & ~MSG_TRUNC, msgFlags);
    QCOMPARE(bool(received.flags & MSG_TRUNC), record.size() > bufferSize);
    QCOMPARE(received.address.can_ifindex, m_classicIndex);

    QCOMPARE(::ioctl(socket.get(), SIOCGSTAMP, &stamp), 0);
    // No tolerance here, unlike for stamps on the kernel tier: the time is taken inside inject(),
    // between the two clock readings.
    QVERIFY(microseconds(stamp) >= before && microseconds(stamp) <= after);

    errno = 0;
    QCOMPARE(TestBus::stub()->inject(STDIN_FILENO, record.constData(), size_t(record.size()), 0), -1);
    QCOMPARE(errno, EBADF);
}

void tst_KernelModel::faults_data()
{
    QTest::addColumn<int>("call");
    QTest::addColumn<int>("errnum");
    QTest::addColumn<bool>("batch");   // receive with recvmmsg
    QTest::addColumn<uint>("skip");    // calls of the kind that succeed first (canstub_fail_later)

    QTest::newRow("socket") << int(CANSTUB_SOCKET) << EMFILE << false << 0u;
    QTest::newRow("SIOCGIFINDEX") << int(CANSTUB_SIOCGIFINDEX) << EPERM << false << 0u;
    QTest::newRow("bind") << int(CANSTUB_BIND) << EADDRINUSE << false << 0u;
    QTest::newRow("setsockopt") << int(CANSTUB_SETSOCKOPT) << ENOMEM << false << 0u;
    QTest::newRow("write") << int(CANSTUB_WRITE) << ENOBUFS << false << 0u;
    QTest::newRow("write, after two that succeed") << int(CANSTUB_WRITE) << EMSGSIZE << false << 2u;
    QTest::newRow("recvmsg") << int(CANSTUB_RECVMSG) << EIO << false << 0u;
    QTest::newRow("recvmmsg") << int(CANSTUB_RECVMSG) << ENOMEM << true << 0u;
    QTest::newRow("SIOCGSTAMP") << int(CANSTUB_SIOCGSTAMP) << EINVAL << false << 0u;
    QTest::newRow("SO_RXQ_OVFL") << int(CANSTUB_SO_RXQ_OVFL) << ENOPROTOOPT << false << 0u;
    QTest::newRow("SIOCETHTOOL") << int(CANSTUB_SIOCETHTOOL) << EOPNOTSUPP << false << 0u;
}

// An injected fault hits the next call of its kind on a stand-in socket (or the one after
// skip calls that succeed), once, and changes nothing else; calls on other descriptors do
// not consume it.
void tst_KernelModel::faults()
{
    REQUIRE_STAND_IN("injected faults");
    QFETCH(int, call);
    QFETCH(int, errnum);
    QFETCH(bool, batch);
    QFETCH(uint, skip);
    const CanStubControl *stub = TestBus::stub();

    Fd bound(TestBus::openPeerSocket(TestBus::classicBus, false));
    Fd unbound(openSocket(-1));
    QVERIFY(bound.isValid() && unbound.isValid());
    QVERIFY(setInt(bound.get(), CAN_RAW_LOOPBACK, 0));
    const QByteArray record = frameRecord(0x55);
    QCOMPARE(stub->inject(bound.get(), record.constData(), size_t(record.size()), 0), 0);
    Received received;
    QCOMPARE(receiveOnce(bound.get(), CANFD_MTU, 0, &received), ssize_t(CAN_MTU));
    QCOMPARE(stub->inject(bound.get(), record.constData(), size_t(record.size()), 0), 0);

    int pipeEnds[2];
    QCOMPARE(::pipe(pipeEnds), 0);
    Fd readEnd(pipeEnds[0]);
    Fd writeEnd(pipeEnds[1]);

    stub->clearWritten(TestBus::classicBus);
    if (skip == 0)
        stub->failNext(canstub_call(call), errnum);
    else
        stub->failLater(canstub_call(call), skip, errnum);
    const auto attempt = [&]() -> int {
        switch (call) {
        case CANSTUB_SOCKET: {
            const int fd = ::socket(AF_CAN, SOCK_RAW | SOCK_NONBLOCK, CAN_RAW);
            if (fd >= 0)
                ::close(fd);
            return fd;
        }
        case CANSTUB_SIOCGIFINDEX: {
            ifreq request = {};
            std::strncpy(request.ifr_name, TestBus::classicBus, IFNAMSIZ - 1);
            return ::ioctl(bound.get(), SIOCGIFINDEX, &request);
        }
        case CANSTUB_BIND: {
            sockaddr_can address = {};
            address.can_family = AF_CAN;
            address.can_ifindex = m_classicIndex;
            return ::bind(unbound.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address));
        }
        case CANSTUB_SETSOCKOPT:
            return setInt(bound.get(), CAN_RAW_LOOPBACK, 1) ? 0 : -1;
        case CANSTUB_WRITE:
            return int(writeRecord(bound.get(), record));
        case CANSTUB_RECVMSG: {
            if (!batch)
                return int(receiveOnce(bound.get(), CANFD_MTU, MSG_DONTWAIT, &received));
            received.record = QByteArray(CANFD_MTU, '\0');
            iovec vector = { received.record.data(), size_t(CANFD_MTU) };
            mmsghdr message = {};
            message.msg_hdr.msg_iov = &vector;
            message.msg_hdr.msg_iovlen = 1;
            const int n = ::recvmmsg(bound.get(), &message, 1, MSG_DONTWAIT, nullptr);
            received.record.truncate(n > 0 ? int(message.msg_len) : 0);
            return n;
        }
        case CANSTUB_SIOCGSTAMP: {
            timeval stamp;
            return ::ioctl(bound.get(), SIOCGSTAMP, &stamp);
        }
        case CANSTUB_SO_RXQ_OVFL: {
            const int on = 1;
            return ::setsockopt(bound.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on));
        }
        case CANSTUB_SIOCETHTOOL: {
            ethtool_ts_info info = {};
            info.cmd = ETHTOOL_GET_TS_INFO;
            ifreq request = {};
            std::strncpy(request.ifr_name, TestBus::classicBus, IFNAMSIZ - 1);
            request.ifr_data = reinterpret_cast<char *>(&info);
            return ::ioctl(bound.get(), SIOCETHTOOL, &request);
        }
        }
        return -1;
    };

    // Not a stand-in socket: no fault.
    if (call == CANSTUB_SOCKET)
        QVERIFY(Fd(::socket(AF_UNIX, SOCK_DGRAM, 0)).isValid());
    if (call == CANSTUB_WRITE)
        QCOMPARE(::write(writeEnd.get(), "x", 1), ssize_t(1));

    for (uint i = 0; i < skip; ++i)
        QVERIFY(attempt() >= 0);
    errno = 0;
    QCOMPARE(attempt(), -1);
    QCOMPARE(errno, errnum);

    // Nothing else happened.
    QCOMPARE(stub->writtenCount(TestBus::classicBus), size_t(skip));
    errno = 0;
    QCOMPARE(writeRecord(unbound.get(), record), ssize_t(-1));
    QCOMPARE(errno, ENXIO);
    int loopback = -1;
    socklen_t length = sizeof(loopback);
    QCOMPARE(::getsockopt(bound.get(), SOL_CAN_RAW, CAN_RAW_LOOPBACK, &loopback, &length), 0);
    QCOMPARE(loopback, 0);

    QVERIFY(attempt() >= 0);
    if (call == CANSTUB_RECVMSG)
        QCOMPARE(received.record, record);
    if (call == CANSTUB_WRITE)
        QCOMPARE(stub->writtenCount(TestBus::classicBus), size_t(skip) + 1);
}

// Every successful write is logged, whatever the loopback setting; failed ones are not.
void tst_KernelModel::writtenLog()
{
    REQUIRE_STAND_IN("the written-record log");
    const CanStubControl *stub = TestBus::stub();
    stub->clearWritten(TestBus::classicBus);

    Fd socket(TestBus::openPeerSocket(TestBus::classicBus, false));
    QVERIFY(socket.isValid());
    const QByteArray first = frameRecord(0x1);
    const QByteArray second = frameRecord(0x2);
    QCOMPARE(writeRecord(socket.get(), first), ssize_t(CAN_MTU));
    QVERIFY(setInt(socket.get(), CAN_RAW_LOOPBACK, 0));
    QCOMPARE(writeRecord(socket.get(), second), ssize_t(CAN_MTU));
    // One byte short of a classic frame: refused, and the count of 2 below shows that it is not in
    // the log.
    QCOMPARE(writeRecord(socket.get(), second.left(15)), ssize_t(-1));

    QCOMPARE(stub->writtenCount(TestBus::classicBus), size_t(2));
    QByteArray buffer(CANFD_MTU, '\0');
    QCOMPARE(stub->writtenRecord(TestBus::classicBus, 0, buffer.data(), size_t(buffer.size())), long(CAN_MTU));
    QCOMPARE(buffer.left(CAN_MTU), first);
    buffer.fill('\0');
    // Only 4 bytes of room: 4 are copied, but the full size of 16 is returned, so a caller can
    // tell that the record was cut.
    QCOMPARE(stub->writtenRecord(TestBus::classicBus, 1, buffer.data(), 4), long(CAN_MTU));
    // The fifth byte is still 0, so nothing was written beyond the room given.
    QCOMPARE(buffer.left(5), second.left(4) + '\0');
    // Two records have the indexes 0 and 1; 2 is the first one out of range.
    QCOMPARE(stub->writtenRecord(TestBus::classicBus, 2, buffer.data(), size_t(buffer.size())), -1L);

    stub->clearWritten(TestBus::classicBus);
    QCOMPARE(stub->writtenCount(TestBus::classicBus), size_t(0));
}

// An interface going down reports ENETDOWN to the sockets bound to it; one that goes away
// (declared again with another index) unbinds them with ENODEV and drops their filters.
void tst_KernelModel::interfaceChanges()
{
    REQUIRE_STAND_IN("interface state changes");
    const CanStubControl *stub = TestBus::stub();
    // Puts the interface back up with its old index however the test ends, as the other tests look
    // it up by the index read at the start.
    const auto restore = qScopeGuard([&] {
        stub->addInterface(TestBus::classicBus, m_classicIndex, CAN_MTU, 1);
    });

    Fd socket(TestBus::openPeerSocket(TestBus::classicBus, false));
    Fd anywhere(openSocket(0));
    // Bound like the first socket and so given the same error, which each of the two takes in its
    // own way: this one through SO_ERROR, the other through a receive.
    Fd asked(TestBus::openPeerSocket(TestBus::classicBus, false));
    QVERIFY(socket.isValid() && anywhere.isValid() && asked.isValid());
    QCOMPARE(stub->addInterface(TestBus::classicBus, m_classicIndex, CAN_MTU, 0), 0);

    // SO_ERROR takes the pending error (sock_error()), as the next receive would.
    int pending = -1;
    socklen_t pendingLength = sizeof(pending);
    QCOMPARE(::getsockopt(asked.get(), SOL_SOCKET, SO_ERROR, &pending, &pendingLength), 0);
    QCOMPARE(pending, ENETDOWN);
    // Taken by the request before, so it reads 0 now.
    QCOMPARE(::getsockopt(asked.get(), SOL_SOCKET, SO_ERROR, &pending, &pendingLength), 0);
    QCOMPARE(pending, 0);

    Received received;
    errno = 0;
    QCOMPARE(receiveOnce(socket.get(), CANFD_MTU, 0, &received), ssize_t(-1));
    QCOMPARE(errno, ENETDOWN);
    errno = 0;
    QCOMPARE(receiveOnce(anywhere.get(), CANFD_MTU, 0, &received), ssize_t(-1));
    QCOMPARE(errno, EAGAIN);
    errno = 0;
    QCOMPARE(writeRecord(socket.get(), frameRecord(0x3)), ssize_t(-1));
    QCOMPARE(errno, ENETDOWN);

    // Coming up again needs no new bind(): the socket kept its interface while it was down and can
    // write at once.
    QCOMPARE(stub->addInterface(TestBus::classicBus, m_classicIndex, CAN_MTU, 1), 0);
    QCOMPARE(writeRecord(socket.get(), frameRecord(0x4)), ssize_t(CAN_MTU));
    QVERIFY(receiveOwn(anywhere.get(), &received, arrivalMs));

    // The same name with another index is another interface. The socket was bound to the old one,
    // so it gets ENODEV and ends up unbound, and its next write gives ENXIO instead of ENETDOWN.
    QCOMPARE(stub->addInterface(TestBus::classicBus, 99, CAN_MTU, 1), 0);
    errno = 0;
    QCOMPARE(receiveOnce(socket.get(), CANFD_MTU, 0, &received), ssize_t(-1));
    QCOMPARE(errno, ENODEV);
    errno = 0;
    QCOMPARE(writeRecord(socket.get(), frameRecord(0x5)), ssize_t(-1));
    QCOMPARE(errno, ENXIO);
    can_filter filter;
    socklen_t length = sizeof(filter);
    QCOMPARE(::getsockopt(socket.get(), SOL_CAN_RAW, CAN_RAW_FILTER, &filter, &length), 0);
    QCOMPARE(length, socklen_t(0));

    // Index taken by another interface; and names the kernel would not accept.
    QCOMPARE(stub->addInterface("vcan9", m_fdIndex, CAN_MTU, 1), -1);
    QCOMPARE(stub->addInterface("", 50, CAN_MTU, 1), -1);
    QCOMPARE(stub->addInterface("vcan:9", 50, CAN_MTU, 1), -1);
    // An MTU must be 16 or 72, the size of one of the two frame types.
    QCOMPARE(stub->addInterface("vcan9", 50, 64, 1), -1);
}

// Two causes that look different to an event loop: with ENOBUFS the socket stays writable, so a
// notifier is no help in waiting; with EAGAIN it becomes unwritable until the path is free.
void tst_KernelModel::blockedTransmit_data()
{
    QTest::addColumn<int>("errnum");
    QTest::newRow("driver queue full") << ENOBUFS;
    QTest::newRow("send buffer full") << EAGAIN;
}

// A blocked transmit path refuses every write and sends nothing; a full send buffer also makes
// the socket unwritable until it is unblocked, when a write notifier fires.
void tst_KernelModel::blockedTransmit()
{
    REQUIRE_STAND_IN("a blocked transmit path");
    QFETCH(int, errnum);
    const CanStubControl *stub = TestBus::stub();
    stub->clearWritten(TestBus::classicBus);

    Fd socket(TestBus::openPeerSocket(TestBus::classicBus, false));
    Fd listener(TestBus::openPeerSocket(TestBus::classicBus, false));
    QVERIFY(socket.isValid() && listener.isValid());
    QSocketNotifier writable(socket.get(), QSocketNotifier::Write);
    QSignalSpy activations(&writable, &QSocketNotifier::activated);
    // An idle socket is writable, so the notifier fires at once, which shows that it works. It is
    // disabled then, or it would fire again in each turn of the event loop.
    QVERIFY(activations.wait(arrivalMs));
    writable.setEnabled(false);

    QCOMPARE(stub->blockTx(socket.get(), errnum), 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
        errno = 0;
        QCOMPARE(writeRecord(socket.get(), frameRecord(0x31)), ssize_t(-1));
        QCOMPARE(errno, errnum);
    }
    // Each refused write is logged with its time.
    long long times[4] = {};
    QCOMPARE(stub->refusedWrites(socket.get(), times, 4), 2L);
    // The times come in the order of the writes; equal ones are possible within a microsecond.
    QVERIFY(times[0] > 0 && times[0] <= times[1]);
    pollfd waiting = { socket.get(), POLLOUT, 0 };
    // No wait: 0 for a full send buffer, 1 for a full driver queue, which poll() does not show.
    QCOMPARE(::poll(&waiting, 1, 0), errnum == EAGAIN ? 0 : 1);
    QCOMPARE(stub->writtenCount(TestBus::classicBus), size_t(0));
    QVERIFY(nothingArrives(listener.get()));

    activations.clear();
    writable.setEnabled(true);
    QTest::qWait(quietMs);
    // With EAGAIN the notifier has to stay silent while the path is blocked; with ENOBUFS it has
    // fired although a write would fail.
    QCOMPARE(activations.isEmpty(), errnum == EAGAIN);
    QCOMPARE(stub->unblockTx(socket.get()), 0);
    // Two ways to pass, because in the ENOBUFS case the notifier has fired before the unblocking.
    QVERIFY(activations.wait(arrivalMs) || !activations.isEmpty());
    QCOMPARE(::poll(&waiting, 1, 0), 1);
    const QByteArray record = frameRecord(0x32);
    QCOMPARE(writeRecord(socket.get(), record), ssize_t(CAN_MTU));
    Received received;
    QVERIFY(receiveOwn(listener.get(), &received, arrivalMs));
    QCOMPARE(received.record, record);
    QCOMPARE(stub->writtenCount(TestBus::classicBus), size_t(1));
    // A write that went out is not logged; the next hold starts a log of its own.
    QCOMPARE(stub->refusedWrites(socket.get(), nullptr, 0), 2L);
    QCOMPARE(stub->blockTx(socket.get(), errnum), 0);
    // Back to 0 with the new hold, although the two refusals of the first one were still counted
    // after it ended.
    QCOMPARE(stub->refusedWrites(socket.get(), nullptr, 0), 0L);
    QCOMPARE(stub->unblockTx(socket.get()), 0);

    errno = 0;
    QCOMPARE(stub->blockTx(STDIN_FILENO, errnum), -1);
    QCOMPARE(errno, EBADF);
    errno = 0;
    QCOMPARE(stub->refusedWrites(STDIN_FILENO, nullptr, 0), -1L);
    QCOMPARE(errno, EBADF);
    // Just the two errors from the table are accepted; on a valid socket another one gives EINVAL.
    QCOMPARE(stub->blockTx(socket.get(), EIO), -1);
    QCOMPARE(errno, EINVAL);
}

// The stand-in's own ways to the drop counter: canstub_drop() counts as the kernel does, to
// the wrap-around; injected records bypass the bound of the receive buffer but are charged to
// it, and carry the count.
void tst_KernelModel::droppedByTheStandIn()
{
    REQUIRE_STAND_IN("frames counted as dropped, and records injected beyond the receive buffer");
    const CanStubControl *stub = TestBus::stub();
    Fd sender(TestBus::openPeerSocket(TestBus::classicBus, false));
    Fd listener(TestBus::openPeerSocket(TestBus::classicBus, false));
    QVERIFY(sender.isValid() && listener.isValid());
    const int smallest = 0;
    const int on = 1;
    QCOMPARE(::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof(smallest)), 0);
    QCOMPARE(::setsockopt(listener.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on)), 0);
    const auto inject = [&](const QByteArray &record) {
        return stub->inject(listener.get(), record.constData(), size_t(record.size()), 0) == 0;
    };
    // Returns -2 when nothing could be received, to keep that apart from -1 for a record without a
    // count.
    const auto next = [&](QByteArray *record) {
        Controlled received;
        if (receiveWithControl(listener.get(), 64, &received) < 0)
            return qint64(-2);
        *record = received.record;
        return dropCountOf(received);
    };

    // Ten records in a buffer that takes three: all of them come; the frame after them does
    // not, and the one after that tells.
    const QByteArray injected = frameRecord(0x21);
    // Charges 10 * 768 = 7680 bytes to a buffer of 2304. The bound does not stop injected records,
    // but the charge keeps out the ordinary frame written next.
    for (int i = 0; i < 10; ++i)
        QVERIFY(inject(injected));
    QCOMPARE(writeRecord(sender.get(), frameRecord(0x22)), ssize_t(CAN_MTU));
    QByteArray record;
    for (int i = 0; i < 10; ++i) {
        // These records were queued before the loss, so they carry no count although the loss has
        // happened by the time they are read.
        QCOMPARE(next(&record), qint64(-1));
        QCOMPARE(record, injected);
    }
    const QByteArray after = frameRecord(0x23);
    // The queue is drained and takes frames again; this one brings the news of the one lost.
    QCOMPARE(writeRecord(sender.get(), after), ssize_t(CAN_MTU));
    QCOMPARE(next(&record), qint64(1));
    QCOMPARE(record, after);

    // Up to the last count before the wrap, then across it: a count of 0 is not attached.
    const struct
    {
        unsigned int dropped;
        // The count starts at 1 from the loss above: 1 + 0xFFFFFFFD = 0xFFFFFFFE, then 0xFFFFFFFF,
        // then 0 after the wrap, which is not attached and reads as -1, and at last 5.
        qint64 attached;
    } steps[] = { { 0xFFFFFFFDu, 0xFFFFFFFEu }, { 1, 0xFFFFFFFFu }, { 1, -1 }, { 5, 5 } };
    for (const auto &step : steps) {
        QCOMPARE(stub->drop(listener.get(), step.dropped), 0);
        QVERIFY(inject(injected));
        QCOMPARE(next(&record), step.attached);
    }

    // Without SO_RXQ_OVFL nothing is attached; the count goes on meanwhile.
    const int off = 0;
    QCOMPARE(::setsockopt(listener.get(), SOL_SOCKET, SO_RXQ_OVFL, &off, sizeof(off)), 0);
    // The count goes from 5 to 7 while the option is off; switching it on again below reports 7
    // and not a fresh start.
    QCOMPARE(stub->drop(listener.get(), 2), 0);
    QVERIFY(inject(injected));
    QCOMPARE(next(&record), qint64(-1));
    QCOMPARE(::setsockopt(listener.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on)), 0);
    QVERIFY(inject(injected));
    QCOMPARE(next(&record), qint64(7));

    errno = 0;
    QCOMPARE(stub->drop(STDIN_FILENO, 1), -1);
    QCOMPARE(errno, EBADF);
}

// A controller of the stand-in's over rtnetlink: a timing of its driver's own runs a rate at
// the nearest its clock makes, however far off; an injected refusal of a change of its
// settings hits the next request that carries them and nothing else; while changes are held
// they are neither carried out nor answered, and the link is still read.
void tst_KernelModel::controllerLinkChanges()
{
    REQUIRE_STAND_IN("a controller played over rtnetlink");
    const CanStubControl *stub = TestBus::stub();
    const char *name = "can8";
    const int index = 78;
    QCOMPARE(stub->addInterface(name, index, CAN_MTU, 1), 0);
    const auto remove = qScopeGuard([stub, name] {
        stub->holdLinkChanges(0);
        stub->removeInterface(name);
    });
    QCOMPARE(stub->setControllerTiming(name, 8000000, 16), -1);
    QCOMPARE(stub->setController(name, CAN_STATE_ERROR_ACTIVE, 500000, 1), 0);
    QCOMPARE(stub->setControllerTiming(TestBus::fdBus, 8000000, 16), -1);
    QCOMPARE(stub->setControllerTiming(name, 8000000, 16), 0);
    const auto rate = [index] { return linkRequest(index, RTM_GETLINK).bitRate; };

    // 8 MHz, 16 quanta a bit: 500000 over a whole prescaler.
    QCOMPARE(linkRequest(index, RTM_NEWLINK, 0).error, 0);
    const struct {
        quint32 asked;
        quint32 runs;
    } rates[] = { { 300000, 250000 }, { 1000000, 500000 }, { 100000, 100000 }, { 4000000, 500000 } };
    for (const auto &r : rates) {
        const LinkAnswer answer = linkRequest(index, RTM_NEWLINK, -1, r.asked);
        QVERIFY(answer.answered);
        QCOMPARE(answer.error, 0);
        QCOMPARE(rate(), r.runs);
    }
    // Without it, the kernel computes the timing within the SJA1000's limits: 300000 runs at
    // 296296.
    QCOMPARE(stub->setControllerTiming(name, 0, 0), 0);
    QCOMPARE(linkRequest(index, RTM_NEWLINK, -1, 300000).error, 0);
    QCOMPARE(rate(), 296296u);

    // The refusal passes over a request without the controller's settings.
    stub->failNext(CANSTUB_LINK_CHANGE, EINVAL);
    QCOMPARE(linkRequest(index, RTM_NEWLINK, 1).error, 0);
    QVERIFY(linkRequest(index, RTM_GETLINK).up);
    QCOMPARE(linkRequest(index, RTM_NEWLINK, 0).error, 0);
    const LinkAnswer refused = linkRequest(index, RTM_NEWLINK, -1, 125000);
    QVERIFY(refused.answered);
    QCOMPARE(refused.error, EINVAL);
    QCOMPARE(rate(), 296296u);
    QCOMPARE(linkRequest(index, RTM_NEWLINK, -1, 125000).error, 0);
    QCOMPARE(rate(), 125000u);

    // Held: no answer, nothing done; read all the same.
    stub->holdLinkChanges(1);
    QVERIFY(!linkRequest(index, RTM_NEWLINK, 1, 250000).answered);
    const LinkAnswer read = linkRequest(index, RTM_GETLINK);
    QVERIFY(read.answered);
    QVERIFY(!read.up);
    QCOMPARE(read.bitRate, 125000u);
    stub->holdLinkChanges(0);
    QCOMPARE(linkRequest(index, RTM_NEWLINK, 1).error, 0);
    QVERIFY(linkRequest(index, RTM_GETLINK).up);
    QCOMPARE(stub->linkDowns(name), 2L);
}

namespace {

// ---- rtnetlink of a link, as the tests read and change it ----

// IFF_ECHO of <linux/if.h>, which cannot come after <net/if.h>: the driver echoes.
constexpr unsigned int iffEcho = 1u << 18;

// A netlink attribute, padded to its alignment.
QByteArray rtAttribute(unsigned short type, const QByteArray &payload)
{
    rtattr header = {};
    header.rta_type = type;
    header.rta_len = (unsigned short)RTA_LENGTH(payload.size());
    QByteArray attribute(reinterpret_cast<const char *>(&header), sizeof(header));
    attribute += payload;
    attribute.append(int(RTA_ALIGN(attribute.size())) - attribute.size(), '\0');
    return attribute;
}

template<typename T>
QByteArray bytesOf(const T &value)
{
    return QByteArray(reinterpret_cast<const char *>(&value), sizeof(value));
}

// A CAN link's change: IFLA_LINKINFO with the kind "can" and these IFLA_CAN_* attributes.
QByteArray canLinkInfo(const QByteArray &data)
{
    return rtAttribute(IFLA_LINKINFO, rtAttribute(IFLA_INFO_KIND, QByteArray("can"))
                                              + rtAttribute(IFLA_INFO_DATA, data));
}

// What RTM_GETLINK answers about a link.
struct LinkReport
{
    int errnum = -1; // 0: answered
    unsigned int flags = 0;
    bool hasAlias = false;
    QByteArray alias; // IFLA_IFALIAS as it came, with its NUL
    int canState = -1;
    bool hasCounters = false;
    can_berr_counter counters = {};
    bool hasTiming = false;
    can_bittiming timing = {};
};

// Sends one request on a fresh NETLINK_ROUTE socket and reads its first answer. sendto and
// recvfrom, which the stand-in takes over for its rtnetlink.
bool rtnetlinkRequest(unsigned short type, unsigned short flags, const ifinfomsg &info, const QByteArray &attributes,
                      QByteArray *answer)
{
    Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.isValid())
        return false;
    nlmsghdr header = {};
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = 1;
    QByteArray message = bytesOf(header) + bytesOf(info);
    message.append(int(NLMSG_ALIGN(message.size())) - message.size(), '\0');
    message += attributes;
    reinterpret_cast<nlmsghdr *>(message.data())->nlmsg_len = unsigned(message.size());
    if (::sendto(fd.get(), message.constData(), size_t(message.size()), 0, nullptr, 0) != ssize_t(message.size()))
        return false;
    QByteArray buffer(65536, '\0');
    const ssize_t n = ::recvfrom(fd.get(), buffer.data(), size_t(buffer.size()), 0, nullptr, nullptr);
    if (n < ssize_t(NLMSG_HDRLEN))
        return false;
    *answer = buffer.left(int(n));
    return true;
}

// The errno of an NLMSG_ERROR answer (0: the acknowledgement), or -1 for another answer.
int answerError(const QByteArray &answer)
{
    const auto *header = reinterpret_cast<const nlmsghdr *>(answer.constData());
    if (header->nlmsg_type != NLMSG_ERROR || answer.size() < int(NLMSG_LENGTH(sizeof(nlmsgerr))))
        return -1;
    return -reinterpret_cast<const nlmsgerr *>(NLMSG_DATA(header))->error;
}

const rtattr *nestedAttribute(const void *data, int length, unsigned short type)
{
    for (auto *a = static_cast<const rtattr *>(data); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if ((a->rta_type & NLA_TYPE_MASK) == type)
            return a;
    }
    return nullptr;
}

const rtattr *nestedAttribute(const rtattr *parent, unsigned short type)
{
    return parent ? nestedAttribute(RTA_DATA(parent), int(RTA_PAYLOAD(parent)), type) : nullptr;
}

template<typename T>
bool readAttribute(const rtattr *attribute, T *value)
{
    if (!attribute || RTA_PAYLOAD(attribute) < sizeof(T))
        return false;
    std::memcpy(value, RTA_DATA(attribute), sizeof(T));
    return true;
}

LinkReport getLink(int index)
{
    LinkReport link;
    ifinfomsg info = {};
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = index;
    QByteArray answer;
    if (!rtnetlinkRequest(RTM_GETLINK, NLM_F_REQUEST, info, QByteArray(), &answer)
            || answer.size() < int(NLMSG_LENGTH(sizeof(nlmsgerr))))
        return link;
    // Copied out: the answer's bytes are as the kernel sent them, with no alignment of theirs.
    nlmsghdr header = {};
    std::memcpy(&header, answer.constData(), std::min(sizeof(header), size_t(answer.size())));
    if (header.nlmsg_type != RTM_NEWLINK) {
        link.errnum = answerError(answer);
        return link;
    }
    link.errnum = 0;
    ifinfomsg answered = {};
    std::memcpy(&answered, answer.constData() + NLMSG_HDRLEN, std::min(sizeof(answered), size_t(answer.size()) - NLMSG_HDRLEN));
    link.flags = answered.ifi_flags;
    const int length = int(header.nlmsg_len) - int(NLMSG_LENGTH(sizeof(ifinfomsg)));
    const void *attributes = answer.constData() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));
    if (const rtattr *alias = nestedAttribute(attributes, length, IFLA_IFALIAS)) {
        link.hasAlias = true;
        link.alias = QByteArray(static_cast<const char *>(RTA_DATA(alias)), int(RTA_PAYLOAD(alias)));
    }
    const rtattr *data = nestedAttribute(nestedAttribute(attributes, length, IFLA_LINKINFO), IFLA_INFO_DATA);
    quint32 state = 0;
    if (readAttribute(nestedAttribute(data, IFLA_CAN_STATE), &state))
        link.canState = int(state);
    link.hasCounters = readAttribute(nestedAttribute(data, IFLA_CAN_BERR_COUNTER), &link.counters);
    link.hasTiming = readAttribute(nestedAttribute(data, IFLA_CAN_BITTIMING), &link.timing);
    return link;
}

// RTM_NEWLINK on a link with these attributes (and IFF_UP among the flags changed, when
// asked): 0, or the errno the kernel answers.
int changeLink(int index, const QByteArray &attributes, int up = -1)
{
    ifinfomsg info = {};
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = index;
    if (up >= 0) {
        info.ifi_change = IFF_UP;
        info.ifi_flags = up ? IFF_UP : 0;
    }
    QByteArray answer;
    if (!rtnetlinkRequest(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, info, attributes, &answer))
        return -1;
    return answerError(answer);
}

// ---- the tier's echoing controller ----

// How often the guest's USB adapter attempts a frame nobody acknowledges.
constexpr int retryUs = 20000;
// A frame of the guest's adapter goes through USB and the emulator before it comes back.
constexpr int controllerQuietMs = 300;

// A controller whose driver echoes: on the stand-in can9, declared as an SJA1000 whose driver
// echoes and reports no error counters (as the guest's gs_usb of Linux 6.1); in the guest the
// USB adapter's channel 0 (gs_usb), whose emulator holds, releases and leaves unacknowledged
// what the driver sends it (tests/support/gsusbadapter.h), and whose channel 1 hears it.
class EchoingController
{
public:
    static constexpr const char *standInName = "can9";
    static constexpr int standInIndex = 90;

    ~EchoingController()
    {
        if (TestBus::onStandIn())
            TestBus::stub()->removeInterface(standInName);
        else if (adapter)
            adapter->reset();
    }

    // Empty, or why there is none here.
    QByteArray open()
    {
        if (const CanStubControl *stub = TestBus::stub()) {
            if (stub->addInterface(standInName, standInIndex, CAN_MTU, 1) != 0
                    || stub->setController(standInName, CAN_STATE_ERROR_ACTIVE, 500000, 0) != 0
                    || stub->setEcho(standInName, 1) != 0 || stub->reportErrorCounters(standInName, 0) != 0)
                return "the stand-in took no echoing controller";
            name = standInName;
            index = standInIndex;
            return QByteArray();
        }
        adapter = GsUsbAdapter::ofGuest();
        if (!adapter)
            return "needs the USB adapter of the guest of tools/run-in-guest";
        const QStringList channels = GsUsbAdapter::channels();
        if (!adapter->isAvailable() || !adapter->reset() || channels.size() != 2)
            return "the USB adapter is not there: " + adapter->errorString().toLocal8Bit();
        name = channels.at(0).toLatin1();
        peer = channels.at(1).toLatin1();
        index = interfaceIndex(name.constData());
        return index > 0 ? QByteArray() : QByteArray("no index for ") + name;
    }

    bool hold(bool priority)
    {
        if (adapter)
            return adapter->hold(0, priority);
        return TestBus::stub()->holdTx(name.constData(), 1, priority ? CANSTUB_TX_BY_PRIORITY : CANSTUB_TX_AS_WRITTEN) == 0;
    }
    bool stopHolding()
    {
        if (adapter)
            return adapter->stopHolding(0);
        return TestBus::stub()->holdTx(name.constData(), 0, CANSTUB_TX_AS_WRITTEN) == 0;
    }
    long release(long count)
    {
        return adapter ? adapter->release(0, int(count)) : TestBus::stub()->releaseTx(name.constData(), count);
    }
    // The frames held, once the count of them is reached (frames cross USB to the adapter).
    bool holds(long count)
    {
        const auto held = [&] { return adapter ? long(adapter->heldFrames(0)) : TestBus::stub()->heldTx(name.constData()); };
        return QTest::qWaitFor([&] { return held() == count; }, 3000) && held() == count;
    }
    // From now on nobody acknowledges: the stand-in holds what is written, for attempt(); the
    // guest's adapter attempts every retryUs by itself.
    bool stopAcknowledging()
    {
        return adapter ? adapter->setAcknowledged(0, false, retryUs) : hold(false);
    }
    bool attempt(bool oneShot)
    {
        return adapter || TestBus::stub()->unacknowledged(name.constData(), oneShot) >= 0;
    }
    bool acknowledge()
    {
        return adapter ? adapter->setAcknowledged(0, true) : stopHolding();
    }
    bool busOff()
    {
        return adapter ? adapter->setCounters(0, 256, 0) : TestBus::stub()->busOff(name.constData()) == 0;
    }

    QByteArray name;
    QByteArray peer; // empty on the stand-in, which has no bus between interfaces
    int index = -1;
    std::unique_ptr<GsUsbAdapter> adapter;
};

// Skips where the tier has no echoing controller; in the guest, which has one, fails.
#define OPEN_ECHOING_CONTROLLER(controller)                                                \
    do {                                                                                   \
        const QByteArray missing = (controller).open();                                    \
        if (!missing.isEmpty()) {                                                          \
            if (TestBus::inGuest())                                                        \
                QFAIL(missing.constData());                                                \
            QSKIP(missing.constData());                                                    \
        }                                                                                  \
    } while (false)

int errorSocket(const char *name)
{
    const int fd = TestBus::openPeerSocket(name, false);
    const can_err_mask_t all = CAN_ERR_MASK;
    if (fd >= 0 && ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &all, sizeof(all)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The next error frame on fd within timeoutMs, other records passed over.
bool receiveErrorFrame(int fd, can_frame *frame, int timeoutMs = arrivalMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        pollfd waiting = { fd, POLLIN, 0 };
        if (::poll(&waiting, 1, int(deadline.remainingTime())) <= 0)
            return false;
        Received received;
        if (receiveOnce(fd, CANFD_MTU, MSG_DONTWAIT, &received) == CAN_MTU) {
            std::memcpy(frame, received.record.constData(), sizeof(*frame));
            if (frame->can_id & CAN_ERR_FLAG)
                return true;
        }
    }
}

QByteArray describeErrorFrame(const can_frame &frame)
{
    return "error frame 0x" + QByteArray::number(frame.can_id, 16) + ' '
            + QByteArray(reinterpret_cast<const char *>(frame.data), CAN_ERR_DLC).toHex();
}

bool linuxSixTwelveOrLater()
{
    const QStringList parts = QSysInfo::kernelVersion().split(QLatin1Char('.'));
    return !TestBus::onStandIn() && parts.size() >= 2
            && (parts.at(0).toInt() > 6 || (parts.at(0).toInt() == 6 && parts.at(1).toInt() >= 12));
}

} // namespace

void tst_KernelModel::echoFlag_data()
{
    QTest::addColumn<bool>("echoing");
    QTest::newRow("vcan0") << false;
    QTest::newRow("echoing controller") << true;
}

// A driver that echoes says so in the link's flags (IFF_ECHO in RTM_NEWLINK's ifi_flags):
// gs_usb does, vcan does not.
void tst_KernelModel::echoFlag()
{
    QFETCH(bool, echoing);
    EchoingController controller;
    OPEN_ECHOING_CONTROLLER(controller);
    const LinkReport link = getLink(echoing ? controller.index : m_fdIndex);
    QCOMPARE(link.errnum, 0);
    QCOMPARE(bool(link.flags & iffEcho), echoing);
    QVERIFY(link.flags & IFF_UP);
}

void tst_KernelModel::echoDelivery_data()
{
    QTest::addColumn<bool>("loopback");
    QTest::addColumn<bool>("recvOwnMsgs");
    QTest::newRow("loopback, own frames off") << true << false;
    QTest::newRow("loopback, own frames on") << true << true;
    QTest::newRow("no loopback, own frames on") << false << true;
}

// On an echoing controller the driver's echo reaches the writer with MSG_CONFIRM (only with
// CAN_RAW_RECV_OWN_MSGS) and the other sockets with MSG_DONTROUTE; without loopback the frame
// goes out (the peer hears it) and comes back to nobody.
void tst_KernelModel::echoDelivery()
{
    QFETCH(bool, loopback);
    QFETCH(bool, recvOwnMsgs);
    EchoingController controller;
    OPEN_ECHOING_CONTROLLER(controller);
    Fd sender(TestBus::openPeerSocket(controller.name.constData(), false));
    Fd listener(TestBus::openPeerSocket(controller.name.constData(), false));
    Fd peer(controller.peer.isEmpty() ? -1 : TestBus::openPeerSocket(controller.peer.constData(), false));
    QVERIFY(sender.isValid() && listener.isValid());
    QVERIFY(setInt(sender.get(), CAN_RAW_LOOPBACK, loopback));
    QVERIFY(setInt(sender.get(), CAN_RAW_RECV_OWN_MSGS, recvOwnMsgs));

    const QByteArray record = frameRecord(0x124);
    QCOMPARE(writeRecord(sender.get(), record), ssize_t(CAN_MTU));
    const int flagsOfInterest = MSG_DONTROUTE | MSG_CONFIRM;
    Received received;
    if (peer.isValid()) {
        QVERIFY(receiveOwn(peer.get(), &received, arrivalMs));
        QCOMPARE(received.record, record);
        QCOMPARE(received.flags & flagsOfInterest, 0);
    }
    QCOMPARE(receiveOwn(listener.get(), &received, loopback ? arrivalMs : controllerQuietMs), loopback);
    if (loopback) {
        QCOMPARE(received.record, record);
        QCOMPARE(received.flags & flagsOfInterest, MSG_DONTROUTE);
    }
    const bool own = loopback && recvOwnMsgs;
    QCOMPARE(receiveOwn(sender.get(), &received, own ? arrivalMs : quietMs), own);
    if (own) {
        QCOMPARE(received.record, record);
        QCOMPARE(received.flags & flagsOfInterest, MSG_DONTROUTE | MSG_CONFIRM);
        QCOMPARE(received.address.can_ifindex, controller.index);
    }
    QVERIFY(nothingArrives(sender.get()));
    QVERIFY(nothingArrives(listener.get()));
}

void tst_KernelModel::heldUntilSent_data()
{
    QTest::addColumn<bool>("priority");
    QTest::addColumn<QVector<quint32>>("sent"); // in the order they go
    const QVector<quint32> written = { 0x300, 0x100, CAN_EFF_FLAG | 0x00040000, 0x001, 0x200 };
    QTest::newRow("as written") << false << written;
    // 0x001 and 0x00040000 share the 11 bits 0x001; the standard frame wins.
    QTest::newRow("by priority") << true << QVector<quint32> { 0x001, CAN_EFF_FLAG | 0x00040000, 0x100, 0x200, 0x300 };
}

// A held frame is neither sent nor echoed: its writer, the machine's other sockets and the
// peer get it together, once it is released, in the controller's order.
void tst_KernelModel::heldUntilSent()
{
    QFETCH(bool, priority);
    QFETCH(QVector<quint32>, sent);
    EchoingController controller;
    OPEN_ECHOING_CONTROLLER(controller);
    Fd sender(TestBus::openPeerSocket(controller.name.constData(), false));
    Fd listener(TestBus::openPeerSocket(controller.name.constData(), false));
    Fd peer(controller.peer.isEmpty() ? -1 : TestBus::openPeerSocket(controller.peer.constData(), false));
    QVERIFY(sender.isValid() && listener.isValid());
    QVERIFY(setInt(sender.get(), CAN_RAW_RECV_OWN_MSGS, 1));

    QVERIFY(controller.hold(priority));
    QMap<quint32, QByteArray> records;
    for (const quint32 id : { 0x300u, 0x100u, quint32(CAN_EFF_FLAG) | 0x00040000u, 0x001u, 0x200u }) {
        records[id] = frameRecord(id);
        QCOMPARE(writeRecord(sender.get(), records[id]), ssize_t(CAN_MTU));
    }
    QVERIFY(controller.holds(5));
    QVERIFY(nothingArrives(sender.get(), controllerQuietMs));
    QVERIFY(nothingArrives(listener.get()));
    if (peer.isValid())
        QVERIFY(nothingArrives(peer.get()));

    const auto expectSent = [&](int from, int count) {
        for (int i = from; i < from + count; ++i) {
            const QByteArray expected = records.value(sent.at(i));
            Received received;
            if (!receiveOwn(sender.get(), &received, arrivalMs) || received.record != expected
                    || !(received.flags & MSG_CONFIRM))
                return false;
            if (!receiveOwn(listener.get(), &received, arrivalMs) || received.record != expected)
                return false;
            if (peer.isValid() && (!receiveOwn(peer.get(), &received, arrivalMs) || received.record != expected))
                return false;
        }
        return nothingArrives(sender.get());
    };
    QCOMPARE(controller.release(1), 1L);
    QVERIFY(expectSent(0, 1));
    QCOMPARE(controller.release(2), 2L);
    QVERIFY(expectSent(1, 2));
    QVERIFY(controller.holds(2));
    QVERIFY(controller.stopHolding());
    QVERIFY(expectSent(3, 2));
    QVERIFY(controller.holds(0));
}

// What the controller has not sent takes room: with nothing sent, the kernel takes 21 frames
// on gs_usb (ten in the driver's transmit slots, ten in the queue, one put back), and the next
// write fails with ENOBUFS; once they are released, every one is echoed and writes go through.
void tst_KernelModel::framesNotSent()
{
    EchoingController controller;
    OPEN_ECHOING_CONTROLLER(controller);
    Fd sender(TestBus::openPeerSocket(controller.name.constData(), false));
    QVERIFY(sender.isValid());
    QVERIFY(setInt(sender.get(), CAN_RAW_RECV_OWN_MSGS, 1));
    QVERIFY(controller.hold(false));
    int taken = 0;
    ssize_t result = 0;
    while (taken < 40 && (result = writeRecord(sender.get(), frameRecord(0x130))) == CAN_MTU)
        ++taken;
    QCOMPARE(result, ssize_t(-1));
    QCOMPARE(errno, ENOBUFS);
    QCOMPARE(taken, 21);
    QVERIFY(nothingArrives(sender.get(), controllerQuietMs));
    QVERIFY(controller.stopHolding());
    for (int i = 0; i < taken; ++i) {
        Received received;
        QVERIFY2(receiveOwn(sender.get(), &received, arrivalMs), QByteArray::number(i).constData());
        QVERIFY(received.flags & MSG_CONFIRM);
    }
    QVERIFY(nothingArrives(sender.get()));
    QCOMPARE(writeRecord(sender.get(), frameRecord(0x131)), ssize_t(CAN_MTU));
    Received received;
    QVERIFY(receiveOwn(sender.get(), &received, arrivalMs));
}

void tst_KernelModel::ownFramesDropped_data()
{
    QTest::addColumn<bool>("byTheStandIn");
    QTest::newRow("a full receive buffer") << false;
    QTest::newRow("dropped by the stand-in") << true;
}

// An echo that meets a full receive buffer is dropped and counted, as any frame is (the next
// record that comes tells the count with SO_RXQ_OVFL); the other sockets get their copies.
// The stand-in can drop the writer's copies alone.
void tst_KernelModel::ownFramesDropped()
{
    QFETCH(bool, byTheStandIn);
    if (byTheStandIn)
        REQUIRE_STAND_IN("own frames dropped");
    EchoingController controller;
    OPEN_ECHOING_CONTROLLER(controller);
    Fd sender(TestBus::openPeerSocket(controller.name.constData(), false));
    Fd listener(TestBus::openPeerSocket(controller.name.constData(), false));
    QVERIFY(sender.isValid() && listener.isValid());
    QVERIFY(setInt(sender.get(), CAN_RAW_RECV_OWN_MSGS, 1));
    const int on = 1;
    QCOMPARE(::setsockopt(sender.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on)), 0);

    int written = 3;
    int kept = 1;
    if (byTheStandIn) {
        QCOMPARE(TestBus::stub()->dropOwnFrames(sender.get(), 2), 0);
        // Another socket's frame is no own frame.
        const QByteArray other = frameRecord(0x13F);
        QCOMPARE(writeRecord(listener.get(), other), ssize_t(CAN_MTU));
        Received received;
        QVERIFY(receiveOwn(sender.get(), &received, arrivalMs));
        QCOMPARE(received.record, other);
    } else {
        // The smallest buffer: records are queued while what they charge is below its size.
        const int smallest = 0;
        QCOMPARE(::setsockopt(sender.get(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof(smallest)), 0);
        const int size = intOption(sender.get(), SOL_SOCKET, SO_RCVBUF);
        kept = (size + frameTrueSize() - 1) / frameTrueSize();
        written = kept + 3;
        QVERIFY(controller.hold(false));
    }
    QVector<QByteArray> records;
    for (int i = 0; i < written; ++i) {
        records.append(frameRecord(0x140));
        QCOMPARE(writeRecord(sender.get(), records.last()), ssize_t(CAN_MTU));
    }
    if (!byTheStandIn) {
        QVERIFY(controller.holds(written));
        QVERIFY(controller.stopHolding());
    }
    for (const QByteArray &record : records) {
        Received received;
        QVERIFY(receiveOwn(listener.get(), &received, arrivalMs));
        QCOMPARE(received.record, record);
    }
    // The first kept when the buffer was full; the last when the stand-in dropped the first.
    for (int i = 0; i < kept; ++i) {
        Controlled received;
        QCOMPARE(receiveWithControl(sender.get(), 64, &received), ssize_t(CAN_MTU));
        QCOMPARE(received.record, records.at(byTheStandIn ? written - kept + i : i));
        QCOMPARE(dropCountOf(received), byTheStandIn ? qint64(written - kept) : qint64(-1));
    }
    if (!byTheStandIn) {
        QVERIFY(nothingArrives(sender.get()));
        const QByteArray after = frameRecord(0x141);
        QCOMPARE(writeRecord(sender.get(), after), ssize_t(CAN_MTU));
        pollfd waiting = { sender.get(), POLLIN, 0 };
        QCOMPARE(::poll(&waiting, 1, arrivalMs), 1);
        Controlled received;
        QCOMPARE(receiveWithControl(sender.get(), 64, &received), ssize_t(CAN_MTU));
        QCOMPARE(received.record, after);
        QCOMPARE(dropCountOf(received), qint64(written - kept));
    }
    QVERIFY(nothingArrives(sender.get()));
}

void tst_KernelModel::unacknowledged_data()
{
    QTest::addColumn<bool>("oneShot");
    QTest::newRow("sent again") << false;
    QTest::newRow("one-shot") << true;
}

// A frame nobody acknowledges is never echoed. Each attempt at it is an error frame with
// CAN_ERR_ACK and the counters (CAN_ERR_CNT, transmit in data[6]), the transmit counter 8 up:
// error-warning in the frame of the 12th, error-passive in that of the 16th, and no further
// in error-passive. Sent at last, it is echoed, the counter 1 down (the state frame of
// error-warning again); in one-shot mode each frame has its one attempt.
void tst_KernelModel::unacknowledged()
{
    QFETCH(bool, oneShot);
    EchoingController controller;
    OPEN_ECHOING_CONTROLLER(controller);
    const QString name = QString::fromLatin1(controller.name);
    const auto putBack = qScopeGuard([&] {
        if (oneShot && !TestBus::onStandIn())
            TestBus::setControllerModes(name, { QStringLiteral("one-shot"), QStringLiteral("off") });
    });
    if (oneShot && !TestBus::onStandIn())
        QVERIFY(TestBus::setControllerModes(name, { QStringLiteral("one-shot"), QStringLiteral("on") }));
    Fd sender(TestBus::openPeerSocket(controller.name.constData(), false));
    Fd errors(errorSocket(controller.name.constData()));
    QVERIFY(sender.isValid() && errors.isValid());
    QVERIFY(setInt(sender.get(), CAN_RAW_RECV_OWN_MSGS, 1));
    const canid_t ackError = CAN_ERR_FLAG | CAN_ERR_ACK | CAN_ERR_CNT;

    // The adapter counts the frames it gave up since it started, another test's among them.
    const qint64 givenUpBefore = controller.adapter ? controller.adapter->mode(0).unacknowledged : 0;
    QVERIFY(controller.stopAcknowledging());
    const int attempts = oneShot ? 3 : 16;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (oneShot || attempt == 1)
            QCOMPARE(writeRecord(sender.get(), frameRecord(0x150)), ssize_t(CAN_MTU));
        if (oneShot || attempt == 1)
            QVERIFY(controller.holds(TestBus::onStandIn() ? 1 : 0));
        QVERIFY(controller.attempt(oneShot));
        can_frame frame;
        QVERIFY(receiveErrorFrame(errors.get(), &frame));
        const quint8 state = attempt == 12 ? CAN_ERR_CRTL_TX_WARNING : attempt == 16 ? CAN_ERR_CRTL_TX_PASSIVE : 0;
        QCOMPARE(describeErrorFrame(frame),
                 describeErrorFrame(can_frame { ackError | (state ? CAN_ERR_CRTL : 0u), CAN_ERR_DLC, 0, 0, 0,
                                                { 0, state, 0, 0, 0, 0, quint8(8 * attempt), 0 } }));
    }
    const LinkReport link = getLink(controller.index);
    QCOMPARE(link.canState, oneShot ? int(CAN_STATE_ERROR_ACTIVE) : int(CAN_STATE_ERROR_PASSIVE));
    QVERIFY(nothingArrives(sender.get(), controllerQuietMs));
    if (oneShot) {
        QVERIFY(controller.holds(0));
        if (controller.adapter)
            QCOMPARE(controller.adapter->mode(0).unacknowledged - givenUpBefore, qint64(attempts));
    } else {
        // Error-passive: the attempts go on, the counter stays.
        QVERIFY(controller.attempt(false));
        can_frame frame;
        QVERIFY(receiveErrorFrame(errors.get(), &frame));
        QCOMPARE(frame.can_id, ackError);
        QCOMPARE(frame.data[6], quint8(128));
    }

    QVERIFY(controller.acknowledge());
    if (oneShot) {
        QCOMPARE(writeRecord(sender.get(), frameRecord(0x151)), ssize_t(CAN_MTU));
        QVERIFY(controller.holds(0));
    }
    Received received;
    QVERIFY(receiveOwn(sender.get(), &received, arrivalMs));
    QVERIFY(received.flags & MSG_CONFIRM);
    QVERIFY(nothingArrives(sender.get()));
    can_frame frame;
    do {
        QVERIFY(receiveErrorFrame(errors.get(), &frame, oneShot ? controllerQuietMs : arrivalMs) || oneShot);
    } while (!oneShot && frame.can_id == ackError);
    if (!oneShot) {
        QCOMPARE(describeErrorFrame(frame),
                 describeErrorFrame(can_frame { CAN_ERR_FLAG | CAN_ERR_CRTL | CAN_ERR_CNT, CAN_ERR_DLC, 0, 0, 0,
                                                { 0, CAN_ERR_CRTL_TX_WARNING, 0, 0, 0, 0, 127, 0 } }));
        QCOMPARE(getLink(controller.index).canState, int(CAN_STATE_ERROR_WARNING));
    }
}

// Bus-off (the transmit error counter at 256): one error frame of the bus-off class; the
// frames held are never sent, and the frames written then are taken and never echoed. Down
// and up, the controller starts error-active and frames are echoed again.
void tst_KernelModel::busOff()
{
    EchoingController controller;
    OPEN_ECHOING_CONTROLLER(controller);
    Fd sender(TestBus::openPeerSocket(controller.name.constData(), false));
    Fd listener(TestBus::openPeerSocket(controller.name.constData(), false));
    Fd errors(errorSocket(controller.name.constData()));
    QVERIFY(sender.isValid() && listener.isValid() && errors.isValid());
    QVERIFY(setInt(sender.get(), CAN_RAW_RECV_OWN_MSGS, 1));

    QVERIFY(controller.hold(false));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(writeRecord(sender.get(), frameRecord(0x160)), ssize_t(CAN_MTU));
    QVERIFY(controller.holds(3));
    QVERIFY(controller.busOff());
    can_frame frame;
    QVERIFY(receiveErrorFrame(errors.get(), &frame));
    QCOMPARE(describeErrorFrame(frame),
             describeErrorFrame(can_frame { CAN_ERR_FLAG | CAN_ERR_BUSOFF | CAN_ERR_CNT, CAN_ERR_DLC, 0, 0, 0,
                                            { 0, 0, 0, 0, 0, 0, 255, 0 } }));
    QCOMPARE(getLink(controller.index).canState, int(CAN_STATE_BUS_OFF));
    QVERIFY(controller.holds(0));
    QVERIFY(controller.stopHolding());
    QCOMPARE(writeRecord(sender.get(), frameRecord(0x161)), ssize_t(CAN_MTU));
    QVERIFY(nothingArrives(sender.get(), controllerQuietMs));
    QVERIFY(nothingArrives(listener.get()));
    QVERIFY(!receiveErrorFrame(errors.get(), &frame, quietMs));

    QCOMPARE(changeLink(controller.index, QByteArray(), 0), 0);
    QCOMPARE(changeLink(controller.index, QByteArray(), 1), 0);
    QCOMPARE(getLink(controller.index).canState, int(CAN_STATE_ERROR_ACTIVE));
    // The sockets learnt that the link went down.
    Fd again(TestBus::openPeerSocket(controller.name.constData(), false));
    QVERIFY(again.isValid());
    QVERIFY(setInt(again.get(), CAN_RAW_RECV_OWN_MSGS, 1));
    const QByteArray record = frameRecord(0x162);
    QCOMPARE(writeRecord(again.get(), record), ssize_t(CAN_MTU));
    Received received;
    QVERIFY(receiveOwn(again.get(), &received, arrivalMs));
    QCOMPARE(received.record, record);
    QVERIFY(received.flags & MSG_CONFIRM);
}

void tst_KernelModel::errorCounters_data()
{
    QTest::addColumn<QByteArray>("driver");
    QTest::newRow("sja1000") << QByteArray("sja1000");
    QTest::newRow("slcan") << QByteArray("slcan");
    QTest::newRow("gs_usb") << QByteArray("gs_usb");
}

// The link's IFLA_CAN_BERR_COUNTER is there where the driver reads the counters: sja1000
// does (qemu's model keeps them at 0), slcan does not, gs_usb of Linux 6.1 does not (6.12's
// asks the adapter, which answers with its counters). The stand-in's controller reports them
// as an SJA1000 does, or not.
void tst_KernelModel::errorCounters()
{
    QFETCH(QByteArray, driver);
    int index = -1;
    bool reported = driver == "sja1000";
    can_berr_counter expected = { 0, 0 };
    std::unique_ptr<SlcanAdapter> slcan;
    EchoingController controller;
    const char *standIn = "can8";
    const auto remove = qScopeGuard([&] {
        if (TestBus::onStandIn())
            TestBus::stub()->removeInterface(standIn);
    });
    if (const CanStubControl *stub = TestBus::stub()) {
        if (driver == "gs_usb")
            QSKIP("the guest's USB adapter");
        QCOMPARE(stub->addInterface(standIn, 80, CAN_MTU, 1), 0);
        QCOMPARE(stub->setController(standIn, CAN_STATE_ERROR_ACTIVE, 500000, 1), 0);
        QCOMPARE(stub->reportErrorCounters(standIn, reported), 0);
        QCOMPARE(stub->setErrorCounters(standIn, 100, 5), 0);
        expected = { 100, 5 };
        index = 80;
    } else if (driver == "sja1000") {
        REQUIRE_BUS(TestBus::controllerPair);
        index = interfaceIndex(TestBus::controllerBus);
    } else if (driver == "slcan") {
        slcan = SlcanAdapter::ofGuest();
        if (!slcan)
            QSKIP("needs the SLCAN adapter of the guest of tools/run-in-guest");
        index = interfaceIndex(slcan->interfaceName().toLatin1().constData());
    } else {
        OPEN_ECHOING_CONTROLLER(controller);
        QVERIFY(controller.adapter->setCounters(0, 100, 5));
        reported = linuxSixTwelveOrLater();
        expected = { 100, 5 };
        index = controller.index;
    }
    QVERIFY(index > 0);
    const LinkReport link = getLink(index);
    QCOMPARE(link.errnum, 0);
    QCOMPARE(link.hasCounters, reported);
    if (reported) {
        QCOMPARE(link.counters.txerr, expected.txerr);
        QCOMPARE(link.counters.rxerr, expected.rxerr);
    }
}

void tst_KernelModel::alias_data()
{
    QTest::addColumn<QByteArray>("requested");
    QTest::addColumn<int>("errnum");
    QTest::addColumn<QByteArray>("shown"); // empty: none
    QTest::newRow("words") << QByteArray("left motor bus") << 0 << QByteArray("left motor bus");
    const QByteArray odd("a\tb\x01" "c\xff" "d\xc3\xa9" "e");
    QTest::newRow("control characters, invalid UTF-8") << odd << 0 << odd;
    QTest::newRow("a line break") << QByteArray("x\ny") << 0 << QByteArray("x\ny");
    QTest::newRow("cut at a NUL") << QByteArray("ab\0cd", 5) << 0 << QByteArray("ab");
    QTest::newRow("a NUL at the end") << QByteArray("ended\0", 6) << 0 << QByteArray("ended");
    QTest::newRow("255 bytes") << QByteArray(255, 'a') << 0 << QByteArray(255, 'a');
    QTest::newRow("255 bytes and a NUL") << QByteArray(255, 'b') + '\0' << ERANGE << QByteArray("before");
    QTest::newRow("256 bytes") << QByteArray(256, 'c') << ERANGE << QByteArray("before");
    QTest::newRow("empty") << QByteArray() << 0 << QByteArray();
}

// A link's alias, set over rtnetlink (as `ip link set DEV alias TEXT` does): any bytes up to
// 255, a NUL at the end counted too, shown up to the first NUL as a string in IFLA_IFALIAS
// (and in sysfs' ifalias with a line break), none where it is empty; longer ones refused
// with ERANGE, the alias as it was.
void tst_KernelModel::alias()
{
    QFETCH(QByteArray, requested);
    QFETCH(int, errnum);
    QFETCH(QByteArray, shown);
    if (const CanStubControl *stub = TestBus::stub())
        QCOMPARE(stub->setAlias(TestBus::fdBus, nullptr, 0), 0);
    else if (::geteuid() != 0 && !TestBus::inGuest())
        QSKIP("setting an alias needs CAP_NET_ADMIN");
    const auto clear = qScopeGuard([this] { changeLink(m_fdIndex, rtAttribute(IFLA_IFALIAS, QByteArray())); });

    QCOMPARE(changeLink(m_fdIndex, rtAttribute(IFLA_IFALIAS, QByteArray("before"))), 0);
    QCOMPARE(changeLink(m_fdIndex, rtAttribute(IFLA_IFALIAS, requested)), errnum);
    const LinkReport link = getLink(m_fdIndex);
    QCOMPARE(link.errnum, 0);
    QCOMPARE(link.hasAlias, !shown.isEmpty());
    if (!shown.isEmpty())
        QCOMPARE(link.alias, shown + '\0');
    if (!TestBus::onStandIn()) {
        QFile sysfs(QStringLiteral("/sys/class/net/%1/ifalias").arg(QLatin1String(TestBus::fdBus)));
        QVERIFY(sysfs.open(QIODevice::ReadOnly));
        QCOMPARE(sysfs.readAll(), shown.isEmpty() ? QByteArray() : shown + '\n');
    }
}

void tst_KernelModel::samplePoint_data()
{
    QTest::addColumn<quint32>("bitrate");
    QTest::addColumn<quint32>("samplePoint"); // tenths of a percent; 0: the kernel's choice
    QTest::addColumn<int>("errnum");          // Linux 6.1's, then 6.12's
    QTest::addColumn<int>("errnum612");
    QTest::addColumn<QVector<quint32>>("timing"); // bitrate, sample point, prop, phase 1, phase 2, brp

    using T = QVector<quint32>;
    QTest::newRow("500k at 87.5%") << 500000u << 875u << 0 << 0 << T { 500000, 875, 6, 7, 2, 1 };
    QTest::newRow("500k at 75%") << 500000u << 750u << 0 << 0 << T { 500000, 750, 5, 6, 4, 1 };
    QTest::newRow("500k at 80%: 75% below it") << 500000u << 800u << 0 << 0 << T { 500000, 750, 5, 6, 4, 1 };
    QTest::newRow("500k at 87%: 81.2%") << 500000u << 870u << 0 << 0 << T { 500000, 812, 6, 6, 3, 1 };
    QTest::newRow("500k at 99.9%: 93.7%") << 500000u << 999u << 0 << 0 << T { 500000, 937, 7, 7, 1, 1 };
    QTest::newRow("500k at 50%") << 500000u << 500u << 0 << 0 << T { 500000, 500, 3, 4, 8, 1 };
    QTest::newRow("500k, the kernel's 87.5%") << 500000u << 0u << 0 << 0 << T { 500000, 875, 6, 7, 2, 1 };
    QTest::newRow("800k, the kernel's 80%") << 800000u << 0u << 0 << 0 << T { 800000, 800, 3, 4, 2, 1 };
    QTest::newRow("1M, the kernel's 75%") << 1000000u << 0u << 0 << 0 << T { 1000000, 750, 2, 3, 2, 1 };
    QTest::newRow("1M at 87.5%") << 1000000u << 875u << 0 << 0 << T { 1000000, 875, 3, 3, 1, 1 };
    QTest::newRow("300k runs at 296296, 77.7%") << 300000u << 0u << 0 << 0 << T { 296296, 777, 3, 3, 2, 3 };
    QTest::newRow("125k at 60%: 56.2%") << 125000u << 600u << 0 << 0 << T { 125000, 562, 4, 4, 7, 4 };
    QTest::newRow("500k at 10%: out of reach") << 500000u << 100u << EDOM << EINVAL << T();
    // Linux 6.1 takes a point beyond 100% and computes one from its wrapped arithmetic;
    // 6.12 refuses it ("sample point must be between 0 and 100%").
    QTest::newRow("500k at 100%") << 500000u << 1000u << 0 << EINVAL << T { 500000, 937, 7, 7, 1, 1 };
    QTest::newRow("500k at 150%") << 500000u << 1500u << 0 << EINVAL << T { 500000, 500, 3, 4, 8, 1 };
}

// A bit rate with a sample point, the kernel computing the rest (IFLA_CAN_BITTIMING with
// bitrate and sample_point) on an SJA1000 at 8 MHz: the point it picks is the nearest one
// not above the one asked (or the CiA's for the rate), the timing read back whole; a point
// it cannot reach is refused, the timing as it was; and nothing is taken while the link is up.
void tst_KernelModel::samplePoint()
{
    QFETCH(quint32, bitrate);
    QFETCH(quint32, samplePoint);
    QFETCH(int, errnum);
    QFETCH(int, errnum612);
    QFETCH(QVector<quint32>, timing);
    const char *name = TestBus::controllerBus;
    if (const CanStubControl *stub = TestBus::stub()) {
        name = "can8";
        QCOMPARE(stub->addInterface(name, 80, CAN_MTU, 1), 0);
        QCOMPARE(stub->setController(name, CAN_STATE_ERROR_ACTIVE, 500000, 1), 0);
    } else {
        REQUIRE_BUS(TestBus::controllerPair);
    }
    const int index = interfaceIndex(name);
    QVERIFY(index > 0);
    const auto setTiming = [index](quint32 rate, quint32 point) {
        can_bittiming bt = {};
        bt.bitrate = rate;
        bt.sample_point = point;
        return changeLink(index, canLinkInfo(rtAttribute(IFLA_CAN_BITTIMING, bytesOf(bt))));
    };
    const auto putBack = qScopeGuard([&] {
        changeLink(index, QByteArray(), 0);
        setTiming(500000, 0);
        changeLink(index, QByteArray(), 1);
        if (TestBus::onStandIn())
            TestBus::stub()->removeInterface(name);
    });
    // 6.12 checks the point's range before it looks at the link (can_validate()).
    const bool sixTwelve = linuxSixTwelveOrLater();
    QCOMPARE(setTiming(bitrate, samplePoint), sixTwelve && samplePoint >= 1000 ? EINVAL : EBUSY);
    QCOMPARE(changeLink(index, QByteArray(), 0), 0);
    const int expectedError = sixTwelve ? errnum612 : errnum;
    QCOMPARE(setTiming(bitrate, samplePoint), expectedError);
    const LinkReport link = getLink(index);
    QVERIFY(link.hasTiming);
    if (expectedError != 0)
        timing = { 500000, 875, 6, 7, 2, 1 };
    const can_bittiming &bt = link.timing;
    QCOMPARE(QVector<quint32>({ bt.bitrate, bt.sample_point, bt.prop_seg, bt.phase_seg1, bt.phase_seg2, bt.brp }), timing);
    QCOMPARE(bt.tq, 125 * bt.brp);
    // 6.12 computes the SJW: half the phase after the sample point, at most the one before it.
    const quint32 sjw = sixTwelve ? qMax(1u, qMin(bt.phase_seg1, bt.phase_seg2 / 2)) : 1u;
    QCOMPARE(bt.sjw, sjw);
}

// Runs the slots with a QCoreApplication and no GUI. The event loop it provides is needed by
// QTest::qWait(), the signal spy and the socket notifier.
QTEST_GUILESS_MAIN(tst_KernelModel)

#include "tst_kernelmodel.moc"

// SPDX-License-Identifier: MIT
// The bare receive loops that the plugin is measured against, on a CAN raw socket opened
// with the plugin's options:
//   b1  one recvmsg per record, its time from SIOCGSTAMP (a second system call)
//   b2  one recvmsg per record, its time from the SO_TIMESTAMP control message
//   b3  recvmmsg, 64 records per call, each time from its control message
//   b4  b3 on a socket that has lost frames, with SO_RXQ_OVFL: the kernel attaches the drop
//       count to every record, and the loop reads the last one of each call (as the plugin)
//   b5  b3, and the socket's drop count from SO_MEMINFO once a turn
#ifndef BARELOOPS_H
#define BARELOOPS_H

#include "benchcommon.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/time_types.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

namespace bench {

enum class Method { StampIoctl, StampControl, Batch, BatchOverflowCount, BatchMemInfo };

inline const char *methodName(Method method)
{
    switch (method) {
    case Method::StampIoctl: return "b1";
    case Method::StampControl: return "b2";
    case Method::Batch: return "b3";
    case Method::BatchOverflowCount: return "b4";
    case Method::BatchMemInfo: return "b5";
    }
    return "?";
}

inline bool parseMethod(const std::string &text, Method *method)
{
    if (text == "b1")
        *method = Method::StampIoctl;
    else if (text == "b2")
        *method = Method::StampControl;
    else if (text == "b3")
        *method = Method::Batch;
    else if (text == "b4")
        *method = Method::BatchOverflowCount;
    else if (text == "b5")
        *method = Method::BatchMemInfo;
    else
        return false;
    return true;
}

[[noreturn]] inline void failCall(const char *what)
{
    std::fprintf(stderr, "canbench: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// The program runs on CPU 0 alone.
inline void pinToFirstCpu()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(0, &cpus);
    if (sched_setaffinity(0, sizeof cpus, &cpus) < 0)
        failCall("sched_setaffinity");
}

// As the plugin connects: socket, interface index, time stamping when the records' own
// stamps are read, the options (loopback on, own frames off, every error class, CAN FD as
// asked, the filters), all before the bind.
inline int openRawSocket(const char *iface, bool fd, bool nonBlocking, int filters, bool stamping)
{
    const int s = socket(AF_CAN, SOCK_RAW | (nonBlocking ? SOCK_NONBLOCK : 0), CAN_RAW);
    if (s < 0)
        failCall("socket");
    ifreq request;
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, iface, IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFINDEX, &request) < 0)
        failCall("SIOCGIFINDEX");
    const int on = 1, off = 0, fdOption = fd ? 1 : 0;
    if (stamping && setsockopt(s, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) < 0)
        failCall("SO_TIMESTAMP");
    const can_err_mask_t errors = CAN_ERR_MASK;
    if (setsockopt(s, SOL_CAN_RAW, CAN_RAW_LOOPBACK, &on, sizeof on) < 0
        || setsockopt(s, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &off, sizeof off) < 0
        || setsockopt(s, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors) < 0
        || setsockopt(s, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &fdOption, sizeof fdOption) < 0)
        failCall("setsockopt");
    if (filters > 0) {
        // The kernel's form of the framework's {id, mask 0x7FF} filters: one passes the frames.
        std::vector<can_filter> list(static_cast<size_t>(filters));
        for (int i = 0; i < filters; ++i)
            list[size_t(i)] = { i == 0 ? frameId : canid_t(0x200 + i), CAN_SFF_MASK };
        if (setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, list.data(),
                       socklen_t(list.size() * sizeof(can_filter))) < 0)
            failCall("CAN_RAW_FILTER");
    }
    sockaddr_can address;
    std::memset(&address, 0, sizeof address);
    address.can_family = AF_CAN;
    address.can_ifindex = request.ifr_ifindex;
    if (bind(s, reinterpret_cast<sockaddr *>(&address), 16) < 0)
        failCall("bind");
    return s;
}

inline void fillRecord(canfd_frame *record, bool fd, uint32_t seq)
{
    std::memset(record, 0, sizeof *record);
    record->can_id = frameId;
    record->len = fd ? 64 : 8;
    if (fd)
        record->flags = CANFD_BRS;
    encode(record->data, record->len, seq);
}

// Writes n frames with sequence numbers. A write that the kernel cannot take yet is tried
// again after 100 µs or, with pollForRoom, as soon as poll says the socket is writable (at
// most 1 ms later), as cangen -p does. Returns how many writes failed.
// Makes the socket lose frames: its smallest receive buffer, a burst that overflows it, the
// survivors read; then a buffer of size bytes (SO_RCVBUFFORCE: root). Its drop count stays
// above 0 from then on. The frames are heard by every other socket on the interface.
inline void loseFrames(int s, int sender, bool fd, int size)
{
    const int smallest = 0, on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) < 0
        || setsockopt(s, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest) < 0)
        failCall("SO_RCVBUF");
    canfd_frame record;
    for (uint32_t i = 0; i < 16; ++i) {
        std::memset(&record, 0, sizeof record);
        record.can_id = 0x7FF;
        record.len = 8;
        if (write(sender, &record, fd ? CANFD_MTU : CAN_MTU) < 0)
            failCall("write");
    }
    usleep(100000);
    while (recv(s, &record, sizeof record, MSG_DONTWAIT) > 0) {
    }
    uint32_t meminfo[SK_MEMINFO_VARS];
    socklen_t length = sizeof meminfo;
    if (getsockopt(s, SOL_SOCKET, SO_MEMINFO, meminfo, &length) < 0 || meminfo[SK_MEMINFO_DROPS] == 0) {
        std::fprintf(stderr, "canbench: the socket lost no frame\n");
        std::exit(1);
    }
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
        failCall("SO_RCVBUFFORCE");
}

inline uint64_t writeFrames(int s, uint32_t n, bool fd, bool pollForRoom = false)
{
    const size_t size = fd ? CANFD_MTU : CAN_MTU;
    canfd_frame record;
    uint64_t failures = 0;
    pollfd room = { s, POLLOUT, 0 };
    for (uint32_t seq = 0; seq < n; ++seq) {
        fillRecord(&record, fd, seq);
        while (write(s, &record, size) != ssize_t(size)) {
            if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR)
                failCall("write");
            ++failures;
            if (pollForRoom)
                poll(&room, 1, 1);
            else
                usleep(100);
        }
    }
    return failures;
}

struct DrainCounts
{
    uint64_t frames = 0;
    uint64_t waits = 0;
    uint64_t stampFailures = 0;
    int64_t lastNs = 0; // when the last frame was taken, or the socket last found empty
    int64_t longestGapNs = 0; // the longest time between two reads that took frames
};

// One receive loop on a non-blocking socket, with the buffers of the method. Like the
// plugin, it asks for no sender address.
class BareReceiver
{
public:
    static constexpr int batchSize = 64;
    // Room for SCM_TIMESTAMP in either layout and SO_RXQ_OVFL's counter, as the plugin has.
    static constexpr size_t controlSize = CMSG_SPACE(sizeof(__kernel_sock_timeval))
            + CMSG_SPACE(sizeof(uint32_t));

    BareReceiver(int s, Method method) : s(s), method(method)
    {
        std::memset(messages, 0, sizeof messages);
        for (int i = 0; i < batchSize; ++i) {
            vectors[i] = { &slots[i].frame, sizeof(canfd_frame) };
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = slots[i].control;
        }
    }

    // Takes records until the tracker has every frame, or nothing came for 2 s.
    DrainCounts drain(SequenceTracker *tracker)
    {
        DrainCounts counts;
        pollfd waiter = { s, POLLIN, 0 };
        counts.lastNs = monotonicNs();
        int64_t lastTaken = 0;
        for (;;) {
            const int got = take(tracker, 1 << 30, &counts);
            if (got > 0) {
                const int64_t now = monotonicNs();
                if (lastTaken && now - lastTaken > counts.longestGapNs)
                    counts.longestGapNs = now - lastTaken;
                lastTaken = now;
            }
            if (got == 0) {
                // Empty: the moment the last frame had been taken; wait for more, 2 s at most.
                counts.lastNs = monotonicNs();
                ++counts.waits;
                if (poll(&waiter, 1, 2000) <= 0)
                    return counts;
                continue;
            }
            if (tracker->complete()) {
                counts.lastNs = monotonicNs();
                return counts;
            }
        }
    }

    // Takes up to most records, fewer when the socket runs empty or the tracker is complete;
    // returns how many.
    int take(SequenceTracker *tracker, int most, DrainCounts *counts)
    {
        int taken = 0;
        if (method == Method::StampIoctl || method == Method::StampControl) {
            // One record a call, into the first slot. The kernel never writes the vector back.
            msghdr &header = messages[0].msg_hdr;
            const canfd_frame &frame = slots[0].frame;
            while (taken < most && !tracker->complete()) {
                header.msg_controllen = controlSize;
                header.msg_flags = 0;
                if (recvmsg(s, &header, 0) <= 0)
                    break;
                if (method == Method::StampIoctl) {
                    if (ioctl(s, SIOCGSTAMP, &stamp) < 0)
                        ++counts->stampFailures;
                } else if (!controlStamp(header)) {
                    ++counts->stampFailures;
                }
                tracker->add(frame.data, frame.len);
                ++taken;
            }
            counts->frames += uint64_t(taken);
            return taken;
        }
        while (taken < most && !tracker->complete()) {
            const int wanted = std::min(batchSize, most - taken);
            for (int i = 0; i < wanted; ++i) {
                msghdr &header = messages[i].msg_hdr;
                header.msg_controllen = controlSize;
                header.msg_flags = 0;
            }
            const int got = recvmmsg(s, messages, unsigned(wanted), 0, nullptr);
            if (got <= 0)
                break;
            for (int i = 0; i < got; ++i) {
                if (!controlStamp(messages[i].msg_hdr))
                    ++counts->stampFailures;
                tracker->add(slots[i].frame.data, slots[i].frame.len);
            }
            if (method == Method::BatchOverflowCount)
                lastDropCount = dropCount(messages[got - 1].msg_hdr);
            taken += got;
            counts->frames += uint64_t(got);
        }
        if (method == Method::BatchMemInfo && taken > 0) {
            uint32_t meminfo[SK_MEMINFO_VARS];
            socklen_t length = sizeof meminfo;
            if (getsockopt(s, SOL_SOCKET, SO_MEMINFO, meminfo, &length) < 0)
                failCall("SO_MEMINFO");
            lastDropCount = meminfo[SK_MEMINFO_DROPS];
        }
        return taken;
    }

    timeval stamp = {};
    uint32_t lastDropCount = 0;

private:
    static uint32_t dropCount(const msghdr &header)
    {
        uint32_t count = 0;
        for (cmsghdr *message = CMSG_FIRSTHDR(&header); message;
             message = CMSG_NXTHDR(const_cast<msghdr *>(&header), message)) {
            if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SO_RXQ_OVFL)
                std::memcpy(&count, CMSG_DATA(message), sizeof count);
        }
        return count;
    }

    bool controlStamp(const msghdr &header)
    {
        for (cmsghdr *message = CMSG_FIRSTHDR(&header); message;
             message = CMSG_NXTHDR(const_cast<msghdr *>(&header), message)) {
            if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SCM_TIMESTAMP) {
                std::memcpy(&stamp, CMSG_DATA(message), sizeof stamp);
                return true;
            }
        }
        return false;
    }

    struct Slot
    {
        canfd_frame frame;
        alignas(cmsghdr) unsigned char control[controlSize];
    };

    int s;
    Method method;
    Slot slots[batchSize];
    iovec vectors[batchSize];
    mmsghdr messages[batchSize];
};

} // namespace bench

#endif

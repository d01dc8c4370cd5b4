// The reference side of the benchmarks: bare system calls on a CAN raw socket, with the
// socket options the plugin sets on connect, and no framework.
//
//   canbench-bare flood IFACE N classic|fd      writes N frames with sequence numbers
//   canbench-bare rx IFACE N classic|fd FIFO [FILTERS]
//                                               binds, waits for a line in FIFO, then drains
//                                               with one recvmsg and one SIOCGSTAMP per frame
//   canbench-bare tx IFACE N classic|fd         N non-blocking writes, one per frame
#include "benchcommon.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

using namespace bench;

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "canbench-bare: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// As the plugin connects: socket, interface index, bind, then loopback on, own frames off,
// every error class, and CAN FD as asked.
int openSocket(const char *iface, bool fd, bool nonBlocking, int filters)
{
    const int s = socket(AF_CAN, SOCK_RAW | (nonBlocking ? SOCK_NONBLOCK : 0), CAN_RAW);
    if (s < 0)
        fail("socket");
    ifreq request;
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, iface, IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFINDEX, &request) < 0)
        fail("SIOCGIFINDEX");
    sockaddr_can address;
    std::memset(&address, 0, sizeof address);
    address.can_family = AF_CAN;
    address.can_ifindex = request.ifr_ifindex;
    if (bind(s, reinterpret_cast<sockaddr *>(&address), 16) < 0)
        fail("bind");
    const int on = 1, off = 0, fdOption = fd ? 1 : 0;
    const can_err_mask_t errors = CAN_ERR_MASK;
    if (setsockopt(s, SOL_CAN_RAW, CAN_RAW_LOOPBACK, &on, sizeof on) < 0
        || setsockopt(s, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &off, sizeof off) < 0
        || setsockopt(s, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors) < 0
        || setsockopt(s, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &fdOption, sizeof fdOption) < 0)
        fail("setsockopt");
    if (filters > 0) {
        // The kernel's form of the framework's {id, mask 0x7FF} filters: one passes the frames.
        std::vector<can_filter> list(static_cast<size_t>(filters));
        for (int i = 0; i < filters; ++i)
            list[size_t(i)] = { i == 0 ? frameId : canid_t(0x200 + i), CAN_SFF_MASK };
        if (setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, list.data(),
                       socklen_t(list.size() * sizeof(can_filter))) < 0)
            fail("CAN_RAW_FILTER");
    }
    return s;
}

void fillRecord(canfd_frame *record, bool fd, uint32_t seq)
{
    std::memset(record, 0, sizeof *record);
    record->can_id = frameId;
    record->len = fd ? 64 : 8;
    if (fd)
        record->flags = CANFD_BRS;
    encode(record->data, record->len, seq);
}

int flood(const char *iface, uint32_t n, bool fd)
{
    const int s = openSocket(iface, fd, false, 0);
    const size_t size = fd ? CANFD_MTU : CAN_MTU;
    canfd_frame record;
    uint64_t failures = 0;
    const int64_t t0 = monotonicNs();
    for (uint32_t seq = 0; seq < n; ++seq) {
        fillRecord(&record, fd, seq);
        while (write(s, &record, size) != ssize_t(size)) {
            if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR)
                fail("write");
            ++failures;
            usleep(100);
        }
    }
    const double seconds = double(monotonicNs() - t0) / 1e9;
    printResult("prog=flood" + field("sent", uint64_t(n)) + field("send_seconds", seconds)
                        + field("send_failures", failures),
                AllocCounts());
    return 0;
}

int receive(const char *iface, uint32_t n, bool fd, const char *fifo, int filters)
{
    const int s = openSocket(iface, fd, true, filters);
    announceBound();
    SequenceTracker tracker(n);

    // The message header as the plugin keeps it.
    canfd_frame frame;
    sockaddr_can from;
    char control[56];
    iovec vector = { &frame, sizeof frame };
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_name = &from;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    timeval stamp;
    uint64_t frames = 0, stampFailures = 0, waits = 0;
    pollfd waiter = { s, POLLIN, 0 };

    waitForGo(fifo);
    AllocCounter allocs;
    allocs.start();
    BENCH_CALLGRIND_START();
    const CpuUse cpu0 = CpuUse::now();
    const int64_t t0 = monotonicNs();
    int64_t last = t0;
    for (;;) {
        vector.iov_len = sizeof frame;
        message.msg_namelen = sizeof from;
        message.msg_controllen = sizeof control;
        message.msg_flags = 0;
        const ssize_t got = recvmsg(s, &message, 0);
        if (got <= 0) {
            // Empty: the moment the last frame had been taken; wait for more, 2 s at most.
            last = monotonicNs();
            ++waits;
            if (poll(&waiter, 1, 2000) <= 0)
                break;
            continue;
        }
        if (ioctl(s, SIOCGSTAMP, &stamp) < 0)
            ++stampFailures;
        ++frames;
        tracker.add(frame.data, frame.len);
        if (tracker.complete()) {
            last = monotonicNs();
            break;
        }
    }
    const CpuUse cpu = CpuUse::now() - cpu0;
    BENCH_CALLGRIND_STOP();
    const AllocCounts counts = allocs.stop();
    const double seconds = double(last - t0) / 1e9;
    printResult("prog=bare-rx" + field("filters", uint64_t(filters)) + field("frames", frames)
                        + field("distinct", tracker.distinct) + field("waits", waits)
                        + field("duplicates", tracker.duplicates)
                        + field("foreign", tracker.foreign) + field("seconds", seconds)
                        + fields(cpu) + field("stamp_failures", stampFailures),
                counts);
    return 0;
}

int transmit(const char *iface, uint32_t n, bool fd)
{
    const int s = openSocket(iface, fd, true, 0);
    const size_t size = fd ? CANFD_MTU : CAN_MTU;
    canfd_frame record;
    uint64_t failures = 0;
    AllocCounter allocs;
    allocs.start();
    BENCH_CALLGRIND_START();
    const CpuUse cpu0 = CpuUse::now();
    const int64_t t0 = monotonicNs();
    for (uint32_t seq = 0; seq < n; ++seq) {
        fillRecord(&record, fd, seq);
        while (write(s, &record, size) != ssize_t(size)) {
            if (errno != ENOBUFS && errno != EAGAIN)
                fail("write");
            ++failures;
            usleep(100);
        }
    }
    const int64_t t1 = monotonicNs();
    const CpuUse cpu = CpuUse::now() - cpu0;
    BENCH_CALLGRIND_STOP();
    const AllocCounts counts = allocs.stop();
    printResult("prog=bare-tx" + field("frames", uint64_t(n))
                        + field("seconds", double(t1 - t0) / 1e9)
                        + fields(cpu) + field("failures", failures),
                counts);
    return 0;
}

[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "usage: canbench-bare flood|tx IFACE N classic|fd\n"
                 "       canbench-bare rx IFACE N classic|fd FIFO [FILTERS]\n");
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5)
        usage();
    const std::string mode = argv[1];
    const char *iface = argv[2];
    const uint32_t n = uint32_t(std::strtoul(argv[3], nullptr, 10));
    const std::string kind = argv[4];
    if (n == 0 || (kind != "classic" && kind != "fd"))
        usage();
    const bool fd = kind == "fd";
    if (mode == "flood")
        return flood(iface, n, fd);
    if (mode == "tx")
        return transmit(iface, n, fd);
    if (mode == "rx" && argc >= 6)
        return receive(iface, n, fd, argv[5], argc >= 7 ? std::atoi(argv[6]) : 0);
    usage();
}
